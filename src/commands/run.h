// The state of one run, passed down by reference: settings, the drive and its
// link, the flash chip, the file streams. Nothing lives in
// globals, so one process can do many runs.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "commands/recovery/flash_change.h"
#include "commands/usb_quiet.h"
#include "flash/flash_state.h"
#include "base/error_code.h"
#include "base/settings.h"
#include "commands/recovery/journal.h"
#include "commands/recovery/state_folder.h"
#include "image/file_streams.h"
#include "link/link.h"
#include "platform/platform.h"

namespace veldrune::commands {

struct Run {
    explicit Run(platform::Platform& platform) : io(platform), link(platform) {}

    platform::Platform& io;
    base::RunSettings settings;
    base::DriveEntry currentDrive;
    link::Link link;
    flash::FlashState flash;
    UsbControllers usb;

    image::InputStream input;
    image::OutputStream output;

    // The transfer buffer of the packet read.
    std::unique_ptr<uint8_t[]> transfer;
    uint32_t transferSize = 0;

    // The run's OPC area sum and the bytes counted into it.
    uint16_t opcSum = 0;
    uint16_t opcCount = 0;

    std::string typeFilePath = "veldrune.typ";

    // The command line as given, without the program path.
    std::vector<std::string> arguments;
    // What a flash-changing command has done to the flash so far.
    FlashChange flashChange;
    // The backup of the flash made before the first erase, and the journal
    // of a flash-changing command (recovery.h).
    bool backupDone = false;
    std::string backupName;
    // The flash as it was before the job began: the backup of the interrupted
    // run that this one finishes, or backupName (empty: none).
    std::string firstBackup;
    Journal journal;
    // Where the recovery state of every drive lives (state_folder.h), and
    // this run's lock on its drive.
    std::string stateFolder = DEFAULT_STATE_FOLDER;
    DriveLock driveLock;

    // Obtains the transfer buffer (ERR_MEMORY when it cannot be had).
    uint8_t* obtainTransfer(uint32_t size) {
        if (!transfer || transferSize < size) {
            transfer.reset(new (std::nothrow) uint8_t[size]);
            if (!transfer) base::fatalError(base::ERR_MEMORY);
            transferSize = size;
        }
        return transfer.get();
    }
};

}  // namespace veldrune::commands

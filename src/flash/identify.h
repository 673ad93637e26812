// Finding out which flash ROM the drive carries and how it is written.
#pragma once

#include <string>

#include "base/status.h"
#include "flash/flash_state.h"
#include "link/link.h"

namespace veldrune::flash {

struct IdentifyOptions {
    bool checkAndUnlock = false;   // report ID bytes and protection, unlock a W29C040
    bool stSerialFlash = false;    // a serial flash is the ST part, not the SST part
    std::string typeFilePath;
};

// Ok when FlashState holds the identified chip (type, writeAlgorithm,
// pageSize). Fails with Status::notFound when no chip could be identified,
// Status::cannotOpen (the file's path) when the flash-type file cannot be
// opened, Status::unusable (the line that says why) for a parallel chip's row
// that names neither parallel algorithm.
base::Status identifyFlash(link::Link& link, FlashState& flash, const IdentifyOptions& options);

}  // namespace veldrune::flash

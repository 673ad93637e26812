// UW: every bank of the image files into the drive's DRAM, 8 KB per packet,
// back to back from DRAM address 0; then one packet has the drive copy its
// DRAM into its flash. Interrupts stay off from before the upload to after
// the copy, with the USB step around that stretch.
#include <algorithm>
#include <vector>

#include "base/error_code.h"
#include "commands/recovery/backup.h"
#include "commands/recovery/flash_change.h"
#include "commands/image_banks.h"
#include "commands/image_walk.h"
#include "commands/packet_commands.h"
#include "commands/packet_failure.h"
#include "commands/plan.h"
#include "commands/recovery/recovery.h"
#include "commands/usb_quiet.h"
#include "packet/packet_builders.h"
#include "packet/port_packet_engine.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

using base::fatalError;

using packet::PACKET_BYTES;
constexpr int FAILED_PACKETS_ALLOWED = 10;
// The drive's flash is not identified here: an image of more banks than the
// bank numbers 0-F name is more than any flash the tool knows.
constexpr uint32_t MAX_BANKS = 16;
// The flash the drive's firmware reads back at least (as UR does).
constexpr uint32_t BACKUP_LEAST = 0x40000;

// The bytes the backup reads: from 0 to the end of what the update sends,
// at least BACKUP_LEAST.
uint32_t backupSize(int names) { return std::max<uint32_t>(BACKUP_LEAST, static_cast<uint32_t>(names) * image::BANK_SIZE); }

// The flash as the drive's firmware reads it (backupSize bytes) into a backup
// file. A drive that cannot be read so refuses the update, unless /NOBACKUP
// lets it go on without. Returns the backup's name; empty when there is none.
std::string backupThroughFirmware(Run& run, packet::PacketTransport& transport, int names) {
    if (!run.settings.backupBeforeErase) return "";
    const uint32_t size = backupSize(names);
    uint8_t* buffer = run.obtainTransfer(PACKET_BYTES);
    std::vector<uint8_t> bytes;
    bytes.reserve(size);
    platform::print(run.io, "Backup.....00%%");
    for (uint32_t address = 0; address < size; address += PACKET_BYTES) {
        if (!packet::packetRead(transport, address, PACKET_BYTES, buffer)) {
            stopOnPacketFailure(transport.lastFailure());
            if (run.settings.updateWithoutBackup) {
                platform::print(run.io, "\nThe flash cannot be read through the drive's firmware: the update goes on "
                                        "without a backup (/NOBACKUP)\n");
                return "";
            }
            platform::print(run.io, "\nThe flash cannot be read through the drive's firmware for a backup: nothing was "
                                    "sent. /NOBACKUP updates it without one\n");
            fatalError(base::ERR_READ_FLASH);
        }
        bytes.insert(bytes.end(), buffer, buffer + PACKET_BYTES);
        if ((address + PACKET_BYTES) % image::BANK_SIZE == 0)
            platform::print(run.io, "\b\b\b%02d%%", static_cast<int>(uint64_t{address + PACKET_BYTES} * 100 / size));
    }
    return saveBackup(run, bytes);
}

// Sends one bank from DRAM address dram on; false when a packet failed.
bool sendBank(Run& run, packet::PacketTransport& transport, uint32_t& dram, std::span<const uint8_t> bank,
              const platform::CursorPosition& at) {
    for (uint32_t sent = 0; sent < bank.size();) {
        if (!packet::packetWriteDram(transport, dram, PACKET_BYTES, bank.data() + sent)) return false;
        sent += PACKET_BYTES;
        dram += PACKET_BYTES;
        run.io.setCursor(at);
        platform::print(run.io, "%02d%%", static_cast<int>(uint64_t{sent} * 100 / bank.size()));
    }
    return true;
}

// The upload's steps: each bank sent on from DRAM address dram.
class Upload : public WalkSteps {
public:
    Upload(Run& run, packet::PacketTransport& transport) : run_(run), transport_(transport) {}

    void beforeBank(const ImageBank& at) {
        platform::print(run_.io, "Bank %u ", at.position);
        cursor_ = run_.io.getCursor();
    }

    Pass bank(const ImageBank&, std::span<const uint8_t> bank) {
        if (!sendBank(run_, transport_, dram_, bank, cursor_)) return Pass::ProgramFailed;
        platform::print(run_.io, " completed\n");
        return Pass::Done;
    }

private:
    Run& run_;
    packet::PacketTransport& transport_;
    uint32_t dram_ = 0;
    platform::CursorPosition cursor_{};
};

// One upload pass of the image; false when a packet failed.
bool uploadPass(Run& run, packet::PacketTransport& transport, const image::Image& image) {
    Upload upload(run, transport);
    return forEachImageBank(image, upload) == Pass::Done;
}

}  // namespace

void dramUpdateCommand(Run& run, packet::PacketTransport& transport) {
    base::RunSettings& s = run.settings;
    platform::Platform& io = run.io;
    // With no image at all the DRAM would be copied into the flash as it is.
    if (s.fileCount == 0) fatalError(base::ERR_OPEN_INPUT, NO_IMAGE_NAMED);
    // Every image read before anything is sent: the drive copies its whole
    // DRAM, so the banks sent must fill it back to back from bank 0.
    const std::vector<ImageFile> files = readImageFiles(run, ImageNames{s.fileCount, true});
    const image::Image image = layOutImages(run, files, ImageLimits{0, MAX_BANKS * image::BANK_SIZE});
    const int names = image.names;
    DramPlan plan;
    plan.bankCount = image.bankCount;
    plan.files = planFiles(s, names);
    if (s.backupBeforeErase) plan.backupSize = backupSize(names);
    plan.goesOnWithoutBackup = s.updateWithoutBackup;
    if (showDramPlan(run, plan)) return;
    // The flash as it is, kept before anything goes into the drive's DRAM.
    run.backupName = backupThroughFirmware(run, transport, names);
    run.backupDone = true;
    noteInterruptedBackup(run);
    if (s.showTiming) {
        s.startTime = static_cast<int32_t>(io.calendarTime());
        platform::print(io, "START Date and Time:\t\t\t%s", platform::localTimeText(io, s.startTime).c_str());
    }
    QuietStretch quiet(io, run.usb, transport.needsQuietStretch());
    platform::print(io, "process HOST to DRAM\n");

    // A failed packet, or a reset of the drive (which loses the DRAM), starts
    // the upload again from its first bank; the commit goes only after an
    // upload that was complete since the drive's last reset.
    bool copied = false;
    bool journalled = false;
    for (int failed = 0;;) {
        if (uploadPass(run, transport, image)) {
            // The drive's firmware copies the DRAM into the flash by itself:
            // the journal is written before it is asked to.
            if (!journalled) beginFlashChange(run, false, names);
            journalled = true;
            noteFlashStep(run, "copy sent");
            platform::print(io, "process DRAM to FLASH\n");
            run.flashChange.again = repeatCommand(run.arguments, false);
            run.flashChange.committing();
            copied = packet::packetDramToFlash(transport, 0, 0);
            // A copy that came to no known end is never asked for again.
            if (!copied) stopOnPacketFailure(transport.lastFailure());
            if (copied) run.flashChange.finished();
            // Refused with proof that it never ran: the flash is as it was.
            if (!copied && transport.lastFailure() == packet::PacketFailure::CopyNotRun) run.flashChange.refused();
            if (copied || !transport.driveWasReset()) break;
        } else {
            stopOnPacketFailure(transport.lastFailure());
        }
        if (++failed >= FAILED_PACKETS_ALLOWED) {
            // Nothing goes into the flash from a DRAM that did not get every bank.
            quiet.end();
            fatalError(base::ERR_WRITE_FLASH);
        }
    }
    if (!copied) platform::print(io, "Fail to update from DRAM to FLASH\n");
    quiet.end();
    if (!copied) fatalError(base::ERR_WRITE_FLASH);
    finishFlashChange(run);
}

void dramUpdateCommand(Run& run) {
    packet::PortPacketEngine engine(run.link);
    dramUpdateCommand(run, engine);
}

}  // namespace veldrune::commands

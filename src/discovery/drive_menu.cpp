/*
 * Settles which drive the run uses: none, the only one, or one picked by key from a numbered list
 * that is printed again after a key naming no drive. currentDrive is written only where Chosen is
 * returned, so the other ends leave the caller's value alone.
 */
#include "discovery/drive_menu.h"

#include "platform/console.h"

namespace veldrune::discovery {

namespace {
constexpr uint16_t SATA_SETTLE_MS = 500;
}  // namespace

DriveChoiceEnd chooseDrive(platform::Platform& io, const DriveList& drives, base::DriveEntry& currentDrive) {
    // Only the last drive's sataStyle decides the pause. The count is tested first, since an empty
    // list has no last entry.
    if (drives.count > 0 && drives.entries[drives.count - 1u].sataStyle != 0) {
        platform::print(io, "please wait...\n");
        io.delayMs(SATA_SETTLE_MS);
    }
    if (drives.count == 0) {
        platform::print(io, "No Drive Detected\n");
        return DriveChoiceEnd::NoDrive;
    }
    if (drives.count == 1) {
        currentDrive = drives.entries[0];
        return DriveChoiceEnd::Chosen;
    }
    if (drives.notListed > 0)
        platform::print(io, "%u more drive(s) found; the menu lists the first %d.\n", drives.notListed, MAX_DRIVES);
    for (;;) {
        platform::print(io, "Drive Scaned:\n");
        for (unsigned i = 0; i < drives.count; ++i)
            platform::print(io, "%u: %s%s%s\n", i + 1, drives.entries[i].name.c_str(),
                            drives.models[i].empty() ? "" : "  ", drives.models[i].c_str());
        platform::print(io, "choose one drive:");
        const int key = io.readKey();
        // No key can come any more (input from a pipe that ended): as Esc.
        if (key == platform::KEY_ESC || key == platform::KEY_END_OF_INPUT) return DriveChoiceEnd::Left;
        platform::print(io, "%c", key);
        // '3' gives index 2, while '0' gives -1, which wraps to 255 and fails the test against
        // count.
        const auto index = static_cast<uint8_t>(key - '1');
        if (index < drives.count) {
            currentDrive = drives.entries[index];
            return DriveChoiceEnd::Chosen;
        }
    }
}

}  // namespace veldrune::discovery

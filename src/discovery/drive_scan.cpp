/*
 * Runs the search for a drive from start to finish: PCI lookups fill a fresh table, its present
 * rows are probed into a list, and chooseDrive takes one drive from that list.
 */
#include "discovery/drive_scan.h"

#include "discovery/drive_menu.h"

namespace veldrune::discovery {

void scanControllers(platform::Platform& io, ControllerTable& table, DriveList& drives) {
    // All lookups come before the first probe, since a lookup may clear the legacy row, which is
    // the first to be probed.
    for (int row = FIRST_PCI_ROW; row <= LAST_PCI_ROW; ++row) findController(io, table, row);
    for (int row = LEGACY_ROW; row <= LAST_PCI_ROW; ++row)
        if (table[static_cast<size_t>(row)].present) probeController(io, table, row, drives);
}

DriveChoiceEnd scanAndChooseDrive(platform::Platform& io, base::DriveEntry& currentDrive) {
    ControllerTable table = initialControllerTable();
    DriveList drives;
    scanControllers(io, table, drives);
    // The menu shows each drive's model; a drive taken alone needs none.
    if (drives.count > 1) readDriveModels(io, drives);
    return chooseDrive(io, drives, currentDrive);
}

}  // namespace veldrune::discovery

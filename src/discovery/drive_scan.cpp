#include "discovery/drive_scan.h"

#include "base/error_code.h"
#include "platform/console.h"

namespace veldrune::discovery {

void scanAndChooseDrive(platform::Platform& io, base::DriveEntry& currentDrive) {
    // JOIN POINT: the PCI controller scan (every present row of the controller
    // table, each probed at its four positions) and the drive choice (the only
    // drive without asking, or the menu) go here. Until they are in, the scan
    // finds no drive at all and the run ends as it does for an empty drive list.
    (void)currentDrive;
    platform::print(io, "No Drive Detected\n");
    throw base::RunExit(1);
}

}  // namespace veldrune::discovery

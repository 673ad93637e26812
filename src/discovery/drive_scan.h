// Finding the drive of the run when the command line does not give it by number.
#pragma once

#include "base/settings.h"
#include "platform/platform.h"

namespace veldrune::discovery {

// Scans the known controllers for ATAPI drives and chooses one (alone, or from
// the menu). Sets currentDrive, or ends the run by throwing base::RunExit:
// status 1 when no drive is found, 2 when Esc leaves the menu.
void scanAndChooseDrive(platform::Platform& io, base::DriveEntry& currentDrive);

}  // namespace veldrune::discovery

// Finding the drive of the run when the command line does not give it by number.
#pragma once

#include "base/settings.h"
#include "discovery/controller_table.h"
#include "discovery/drive_menu.h"
#include "discovery/drive_probe.h"
#include "platform/platform.h"

namespace veldrune::discovery {

// Looks up every known PCI controller, then probes the positions of every
// present row (the legacy row included, unless a legacy-mode controller took
// its channels over).
void scanControllers(platform::Platform& io, ControllerTable& table, DriveList& drives);

// Scans the known controllers for ATAPI drives and chooses one (alone, or from
// the menu): currentDrive is set when it returns Chosen.
DriveChoiceEnd scanAndChooseDrive(platform::Platform& io, base::DriveEntry& currentDrive);

}  // namespace veldrune::discovery

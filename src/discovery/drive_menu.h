// The choice of one drive among those the scan found.
#pragma once

#include "base/settings.h"
#include "discovery/drive_probe.h"
#include "platform/platform.h"

namespace veldrune::discovery {

// Takes the only drive found, or asks with the menu until a key names one.
// Ends the run (throws base::RunExit) with status 1 when no drive was found,
// and with status 2 on Esc or when the keyboard input has ended.
void chooseDrive(platform::Platform& io, const DriveList& drives, base::DriveEntry& currentDrive);

}  // namespace veldrune::discovery

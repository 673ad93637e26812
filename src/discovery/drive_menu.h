// The choice of one drive among those the scan found.
#pragma once

#include "base/settings.h"
#include "discovery/drive_probe.h"
#include "platform/platform.h"

namespace veldrune::discovery {

// How the choice ended.
enum class DriveChoiceEnd {
    Chosen,   // currentDrive holds the drive
    NoDrive,  // the scan found none ("No Drive Detected" was said)
    Left,     // Esc, or the keyboard input ended, in the menu
};

// Takes the only drive found, or asks with the menu until a key names one.
DriveChoiceEnd chooseDrive(platform::Platform& io, const DriveList& drives, base::DriveEntry& currentDrive);

}  // namespace veldrune::discovery

// What --list and --list-chips print: the drives the scan finds, and the
// chips of the flash-type file with what the tool knows of each.
#pragma once

#include <string>
#include <vector>

#include "discovery/drive_probe.h"
#include "platform/platform.h"

namespace veldrune::app {

// One line per drive found, in the order of the drive menu: its number there,
// the drive number (1-4) of a drive on a legacy channel, the channel, port and
// select value, the byte access style and the drive's model (when the drive
// told it), then a line for the drives the menu leaves out.
std::string driveListing(const discovery::DriveList& drives);

// One line per drive the kernel has as a device (UR and UW reach them by
// that name), with the model the kernel read; empty when there is none.
std::string kernelDriveListing(const std::vector<platform::KernelDrive>& drives);

struct ChipListing {
    std::string text;
    bool read = false;  // false: the file could not be opened or read to its end
};

// The chips of the flash-type file at this path, one line each, then the
// ICE28LF010, which the file does not hold.
ChipListing chipListing(const std::string& typeFilePath);

}  // namespace veldrune::app

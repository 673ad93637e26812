// The optical drives the kernel has as /dev/sr* devices, as sysfs tells them
// (/sys/class/block/srN/device/{vendor,model}): read from files, without a
// command to the drive.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/platform.h"

namespace veldrune::host {

// In the order of their numbers (sr0, sr1, ..., sr10).
std::vector<platform::KernelDrive> kernelOpticalDrives(const std::filesystem::path& root = "/sys/class/block");

}  // namespace veldrune::host

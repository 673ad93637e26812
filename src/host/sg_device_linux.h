// The kernel's SCSI pass-through on this Linux host.
#pragma once

#include <string>

#include "platform/sg_device.h"

namespace veldrune::host {

using namespace veldrune::platform;

using platform::SgOpenResult;

// The host's devices: opened for reading and writing without waiting for a
// medium (read-only when writing is not permitted).
SgOpenResult openHostSgDevice(const std::string& path);

}  // namespace veldrune::host

// One run of the tool: banner, command line, one command, closing steps.
#pragma once

#include <string>
#include <vector>

#include "base/error_code.h"
#include "platform/platform.h"
#include "platform/sg_device.h"

namespace veldrune::frame {

using namespace veldrune::base;

// Process statuses besides 0, the drive menu's 1 and 2, and 255 - code of a
// fatal error.
constexpr int STATUS_USAGE = 3;          // the command line was not acceptable
constexpr int STATUS_REFUSED = 4;        // the drive cannot be flashed this way
constexpr int STATUS_NOT_AVAILABLE = 5;  // the command is not part of this version
constexpr int STATUS_NO_HARDWARE = 6;    // no port access on this host
constexpr int STATUS_MACHINE_FILE = 7;   // the simulated machine could not be built or saved
constexpr int STATUS_UNEXPECTED_FAULT = 8;  // a failure that is none of the sixteen error codes
constexpr int STATUS_POWER_CUT = 137;    // the simulated PC's power was cut (as a process killed by signal 9)

// Runs the tool once. args[0] is the program as started; programPath is the
// executable's real path, whose folder holds the flash-type file.
// A drive named by its kernel device (UR and UW only) is opened on this host.
int runTool(platform::Platform& platform, const std::vector<std::string>& args, const std::string& programPath);

// The same, with the kernel devices opened through kernelDevices (empty: the
// machine has none).
int runTool(platform::Platform& platform, const std::vector<std::string>& args, const std::string& programPath,
            const platform::SgOpener& kernelDevices);

// The flash-type file beside the program: the path cut after its last "/".
std::string typeFilePathFor(const std::string& programPath);

// Where the flash-type file is looked for, in this order: beside the program
// (a build folder), then in share/veldrune/ of the install prefix that holds
// the program's folder (<prefix>/bin/veldrune reads <prefix>/share/veldrune/).
std::vector<std::string> typeFilePlacesFor(const std::string& programPath);

}  // namespace veldrune::frame

// One run of the tool: banner, command line, one command, closing steps.
#pragma once

#include <string>
#include <vector>

#include "base/error_code.h"
#include "base/exit_status.h"
#include "platform/platform.h"
#include "platform/sg_device.h"

namespace veldrune::app {

using namespace veldrune::base;

// Runs the tool once. args[0] is the program as started; programPath is the
// executable's real path, whose folder holds the flash-type file. A drive named
// by its kernel device (UR and UW only) is opened through kernelDevices (empty:
// the machine has none).
int runTool(platform::Platform& platform, const std::vector<std::string>& args, const std::string& programPath,
            const platform::SgOpener& kernelDevices);

// The flash-type file beside the program: the path cut after its last "/".
std::string typeFilePathFor(const std::string& programPath);

// Where the flash-type file is looked for, in this order: beside the program
// (a build folder), then in share/veldrune/ of the install prefix that holds
// the program's folder (<prefix>/bin/veldrune reads <prefix>/share/veldrune/).
std::vector<std::string> typeFilePlacesFor(const std::string& programPath);

}  // namespace veldrune::app

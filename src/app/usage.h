// The help text printed when the command line is not acceptable.
#pragma once

#include "platform/platform.h"

namespace veldrune::app {

void printUsage(platform::Platform& io);

}  // namespace veldrune::app

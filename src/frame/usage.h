// The help text printed when the command line is not acceptable.
#pragma once

#include "platform/platform.h"

namespace veldrune::frame {

void printUsage(platform::Platform& io);

}  // namespace veldrune::frame

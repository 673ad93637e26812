// The usage text printed when the command line is not acceptable, and the
// full help of --help.
#pragma once

#include <string>

#include "platform/platform.h"

namespace veldrune::app {

// The usage text, exactly as a rejected command line has always shown it.
void printUsage(platform::Platform& io);

// The text of --help: the usage text without its trailing blanks, then the
// drive forms, what the usage text leaves out, and the need for root.
std::string helpText();

}  // namespace veldrune::app

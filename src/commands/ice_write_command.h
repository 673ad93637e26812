// SW: writes image files into an ICE28LF010 with its own command set.
#pragma once

#include "commands/run.h"

namespace veldrune::commands {

void iceWriteCommand(Run& run);

}  // namespace veldrune::commands

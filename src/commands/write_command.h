// W: writes image files into the flash, keeping the OPC area with /O.
#pragma once

#include "commands/run.h"

namespace veldrune::commands {

void writeCommand(Run& run);

}  // namespace veldrune::commands

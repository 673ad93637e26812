// R, C and SR: read the flash bank by bank into image files, or only
// identify and report the chip.
#pragma once

#include "commands/run.h"

namespace veldrune::commands {

void readCommand(commands::Run& run);

}  // namespace veldrune::commands

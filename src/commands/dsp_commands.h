// DR and DW: the DSP memory to a dump file of 24-bit words, and back.
#pragma once

#include "commands/run.h"

namespace veldrune::commands {

void dspReadCommand(commands::Run& run);
void dspWriteCommand(commands::Run& run);

}  // namespace veldrune::commands

// DR and DW: the DSP memory to a dump file of 24-bit words, and back.
#pragma once

#include "frame/run.h"

namespace veldrune::commands {

void dspReadCommand(frame::Run& run);
void dspWriteCommand(frame::Run& run);

}  // namespace veldrune::commands

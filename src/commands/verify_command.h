// V: compares the flash with image files laid out as W would write them (the
// same file list, /A, /M, and /O leaving the OPC area out), without erasing or
// programming anything. One line per bank: OK, or how many bytes differ and
// the first differing address. Any difference ends the run with ERR_VERIFY.
#pragma once

#include "commands/run.h"

namespace veldrune::commands {

void verifyCommand(Run& run);

}  // namespace veldrune::commands

// E: erases the whole flash, or with /A the sectors of the named banks.
#pragma once

#include "commands/run.h"

namespace veldrune::commands {

void eraseCommand(Run& run);

}  // namespace veldrune::commands

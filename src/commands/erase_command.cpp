#include "commands/erase_command.h"

#include "commands/not_available.h"

namespace veldrune::commands {

void eraseCommand(Run& run) { notAvailable(run); }

}  // namespace veldrune::commands

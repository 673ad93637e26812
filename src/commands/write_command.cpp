#include "commands/write_command.h"

#include "commands/not_available.h"

namespace veldrune::commands {

void writeCommand(Run& run) { notAvailable(run); }

}  // namespace veldrune::commands

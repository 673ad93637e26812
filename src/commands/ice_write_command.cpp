#include "commands/ice_write_command.h"

#include "commands/not_available.h"

namespace veldrune::commands {

void iceWriteCommand(Run& run) { notAvailable(run); }

}  // namespace veldrune::commands

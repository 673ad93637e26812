/*
 * The overloads that take only a run hand it straight to commands::notAvailable.
 */
#include "packet/packet_commands.h"

#include "commands/not_available.h"

namespace veldrune::packet {

void packetReadCommand(commands::Run& run) { commands::notAvailable(run); }
void dramUpdateCommand(commands::Run& run) { commands::notAvailable(run); }

}  // namespace veldrune::packet

// What a packet command does with a transport's failure: the kinds after which
// no packet may follow end the run, each with its error code or status; the
// others leave the choice (send again, give up) to the command.
#pragma once

#include "packet/packet_transport.h"

namespace veldrune::commands {

// Ends the run when the failure ends the command (packet::endsTheCommand):
// no packet device at the position (STATUS_REFUSED); a drive that never got
// ready for a packet or a copy into the flash that came to no known end
// (ERR_WRITE_FLASH); a kernel device that is no MMC drive, refuses the command
// for lack of privilege or is gone (their statuses). Returns otherwise.
void stopOnPacketFailure(packet::PacketFailure failure);

}  // namespace veldrune::commands

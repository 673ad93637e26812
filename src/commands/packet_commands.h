// UR and UW: the flash read and the host-to-DRAM update through the drive's
// own firmware, with ATAPI packet commands instead of the debug mode.
#pragma once

#include "commands/run.h"
#include "packet/packet_transport.h"

namespace veldrune::commands {

// Over the task-file ports of the run's drive.
void packetReadCommand(Run& run);
void dramUpdateCommand(Run& run);

// Over any transport.
void packetReadCommand(Run& run, packet::PacketTransport& transport);
void dramUpdateCommand(Run& run, packet::PacketTransport& transport);

}  // namespace veldrune::commands

// UR and UW: the flash read and the host-to-DRAM update through the drive's
// own firmware, with ATAPI packet commands instead of the debug mode.
#pragma once

#include "commands/run.h"
#include "packet/packet_transport.h"

namespace veldrune::packet {

// Over the task-file ports of the run's drive.
void packetReadCommand(commands::Run& run);
void dramUpdateCommand(commands::Run& run);

// Over any transport.
void packetReadCommand(commands::Run& run, PacketTransport& transport);
void dramUpdateCommand(commands::Run& run, PacketTransport& transport);

}  // namespace veldrune::packet

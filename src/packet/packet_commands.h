// UR and UW: the flash read and the host-to-DRAM update through the drive's
// own firmware, with ATAPI packet commands instead of the debug mode.
#pragma once

#include "commands/run.h"

namespace veldrune::packet {

void packetReadCommand(commands::Run& run);
void dramUpdateCommand(commands::Run& run);

}  // namespace veldrune::packet

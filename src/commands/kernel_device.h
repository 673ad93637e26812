// UR and UW on a drive reached through the kernel (a /dev/sr* or /dev/sg*
// device named on the command line): the device opened, the drive identified
// by INQUIRY and shown, then the command over the SG_IO transport.
#pragma once

#include "commands/run.h"
#include "platform/sg_device.h"

namespace veldrune::commands {

// Runs CMD_PACKET_READ or CMD_DRAM_UPDATE on run.settings.kernelDevice.
// An empty opener means this machine has no kernel devices. A device that
// cannot be opened ends the run with one line and a status of base/exit_status.h.
void kernelPacketCommand(Run& run, const platform::SgOpener& opener);

}  // namespace veldrune::commands

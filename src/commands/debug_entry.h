// Entering the debug mode at the start of a command, with the run's error
// codes for the two ways it can fail.
#pragma once

#include "base/error_code.h"
#include "base/exit_status.h"
#include "link/link.h"
#include "platform/console.h"

namespace veldrune::commands {

inline void enterDebugModeOrFail(link::Link& link, uint8_t key) {
    // The key and 0x80 mean something else to a hard disk (a vendor command):
    // they go only to a packet device.
    if (!link::packetDeviceOrDebugMode(link)) {
        const bool legacy = link.channelBase == 0x1F0 || link.channelBase == 0x170;
        const int position = (link.channelBase == 0x170 ? 3 : 1) + (link.deviceSelect == 0xB0 ? 1 : 0);
        if (legacy)
            platform::print(link.io, "Drive %d (port %X, %s) is no packet device: no debug-mode command is sent to it\n",
                            position, link.channelBase, link.deviceSelect == 0xB0 ? "slave" : "master");
        else
            platform::print(link.io, "The drive at port %X (%s) is no packet device: no debug-mode command is sent to it\n",
                            link.channelBase, link.deviceSelect == 0xB0 ? "slave" : "master");
        throw base::RunExit(base::STATUS_REFUSED);
    }
    const link::DebugEntry entry = link::enterDebugMode(link, key);
    if (entry == link::DebugEntry::NoDspAnswer) base::fatalError(base::ERR_PORT_CHECK);
    if (entry == link::DebugEntry::StillInDebugMode) base::fatalError(base::ERR_PORT_REBOOT);
}

}  // namespace veldrune::commands

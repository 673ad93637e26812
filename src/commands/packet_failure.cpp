/*
 * Sorts packet failures into those that end the run, by a fatal error or a thrown exit status, and
 * those that return to the caller.
 */
#include "commands/packet_failure.h"

#include "base/error_code.h"
#include "base/exit_status.h"

namespace veldrune::commands {

void stopOnPacketFailure(packet::PacketFailure failure) {
    using packet::PacketFailure;
    switch (failure) {
        // After these the caller decides. The switch has no default, so a kind not listed would
        // return as well.
        case PacketFailure::Other:
        case PacketFailure::DramLost:
        case PacketFailure::CopyNotRun: return;
        case PacketFailure::NoDevice: throw base::RunExit(base::STATUS_REFUSED);
        case PacketFailure::NeverReady:
        case PacketFailure::CopyUnknown: base::fatalError(base::ERR_WRITE_FLASH);
        case PacketFailure::NotMmc: throw base::RunExit(base::STATUS_NOT_MMC);
        case PacketFailure::NoPermission: throw base::RunExit(base::STATUS_NO_PERMISSION);
        case PacketFailure::DeviceGone: throw base::RunExit(base::STATUS_DEVICE_GONE);
    }
}

}  // namespace veldrune::commands

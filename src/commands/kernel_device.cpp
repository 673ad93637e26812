/*
 * Runs a packet command on a drive that the kernel exposes as a device. Control passes through
 * opening, identifying and showing the drive before the chosen command gets the transport, and a
 * failure on the way ends the run by an exception that carries the exit status.
 */
#include "commands/kernel_device.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/exit_status.h"
#include "commands/packet_commands.h"
#include "commands/packet_failure.h"
#include "packet/sg_transport.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

[[noreturn]] void cannotOpen(platform::Platform& io, const std::string& path, int error) {
    // Lack of permission has a status of its own, because the device may well be there; every
    // other errno ends as STATUS_NO_DEVICE and differs only in the text.
    if (error == EACCES || error == EPERM) {
        platform::print(io, "%s: no permission to open the device (%s): run as root or as a member of its group\n",
                        path.c_str(), std::strerror(error));
        throw base::RunExit(base::STATUS_NO_PERMISSION);
    }
    if (error == ENOENT || error == ENODEV || error == ENXIO || error == ENOTDIR)
        platform::print(io, "%s: no such device (%s)\n", path.c_str(), std::strerror(error));
    else
        platform::print(io, "%s: cannot open the device (%s)\n", path.c_str(), std::strerror(error));
    throw base::RunExit(base::STATUS_NO_DEVICE);
}

}  // namespace

void kernelPacketCommand(Run& run, const platform::SgOpener& opener) {
    const std::string& path = run.settings.kernelDevice;
    if (!opener) {
        platform::print(run.io, "%s: this machine has no kernel devices\n", path.c_str());
        throw base::RunExit(base::STATUS_NO_DEVICE);
    }
    platform::SgOpenResult opened = opener(path);
    if (!opened.device) cannotOpen(run.io, path, opened.error);

    // The transport works on the device that opened holds, so opened must outlive it; declared
    // earlier, it is destroyed later.
    packet::SgTransport transport(run.io, *opened.device, path);
    const std::optional<packet::DriveIdentity> drive = transport.identify();
    if (!drive) {
        // A packet failure that has its own ending is dealt with first; STATUS_NOT_MMC is thrown
        // only if this call returns.
        stopOnPacketFailure(transport.lastFailure());
        throw base::RunExit(base::STATUS_NOT_MMC);
    }
    platform::print(run.io, "Drive: %s %s %s\n", drive->vendor.c_str(), drive->product.c_str(),
                    drive->revision.c_str());
    if (run.settings.command == base::CMD_DRAM_UPDATE)
        dramUpdateCommand(run, transport);
    else
        packetReadCommand(run, transport);
}

}  // namespace veldrune::commands

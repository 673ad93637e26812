/*
 * Maps each listed command to the function that runs it and to what it means for flash and drive.
 * Small templates bring the command functions to the one signature the rows need, and a lookup by
 * command hands out the row.
 */
#include "app/command_table.h"

#include "commands/dsp_commands.h"
#include "commands/erase_command.h"
#include "commands/ice_write_command.h"
#include "commands/kernel_device.h"
#include "commands/packet_commands.h"
#include "commands/read_command.h"
#include "commands/verify_command.h"
#include "commands/write_command.h"

namespace veldrune::app {

namespace {

using commands::Run;
using platform::SgOpener;

// A command that needs nothing but the run.
template <void (*command)(Run&)>
void plain(Run& run, const SgOpener&) {
    command(run);
}

// UR and UW go through the kernel for a drive named by its device, and over
// the task-file ports otherwise.
template <void (*overPorts)(Run&)>
void packetCommand(Run& run, const SgOpener& kernelDevices) {
    // The kernel path is the same call for UR and UW; overPorts matters only when no device is
    // named.
    if (!run.settings.kernelDevice.empty())
        commands::kernelPacketCommand(run, kernelDevices);
    else
        overPorts(run);
}

void packetRead(Run& run) { commands::packetReadCommand(run); }
void dramUpdate(Run& run) { commands::dramUpdateCommand(run); }

// Row order does not matter, because commandRow() compares the command field.
constexpr CommandRow COMMANDS[] = {
    {base::CMD_READ, plain<commands::readCommand>, false, DriveAfter::Release},
    {base::CMD_WRITE, plain<commands::writeCommand>, true, DriveAfter::Release},
    {base::CMD_ERASE, plain<commands::eraseCommand>, true, DriveAfter::Release},
    {base::CMD_VERIFY, plain<commands::verifyCommand>, false, DriveAfter::Release},
    {base::CMD_ICE_WRITE, plain<commands::iceWriteCommand>, true, DriveAfter::Release},
    {base::CMD_PACKET_READ, packetCommand<packetRead>, false, DriveAfter::Keep},
    {base::CMD_DRAM_UPDATE, packetCommand<dramUpdate>, true, DriveAfter::Keep},
    {base::CMD_DSP_READ, plain<commands::dspReadCommand>, false, DriveAfter::Keep},
    {base::CMD_DSP_WRITE, plain<commands::dspWriteCommand>, false, DriveAfter::Keep},
};

}  // namespace

// The pointer leads into the static table, so it stays valid for the whole run and must not be
// freed.
const CommandRow* commandRow(base::Command command) {
    for (const CommandRow& row : COMMANDS)
        if (row.command == command) return &row;
    return nullptr;
}

}  // namespace veldrune::app

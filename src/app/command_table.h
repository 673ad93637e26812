// The commands of the tool, one row each: what runs, whether it changes the
// flash, and what becomes of the drive after it.
#pragma once

#include "base/settings.h"
#include "commands/run.h"
#include "platform/sg_device.h"

namespace veldrune::app {

// What the run does with the drive once the command has run to its end.
enum class DriveAfter {
    Release,  // out of the debug mode (the commands that work in it to their end)
    Keep,     // as the command left it (the packet and DSP commands)
};

struct CommandRow {
    base::Command command;
    // Runs the command; kernelDevices opens a drive named by its kernel device.
    void (*run)(commands::Run& run, const platform::SgOpener& kernelDevices);
    bool changesFlash;
    DriveAfter after;
};

// The row of a command; nullptr for a command that is not part of this version.
const CommandRow* commandRow(base::Command command);

}  // namespace veldrune::app

// Placeholder for a command that this build does not have yet.
#pragma once

#include "base/error_code.h"
#include "commands/run.h"
#include "platform/console.h"

namespace veldrune::commands {

constexpr int STATUS_NOT_AVAILABLE = 5;

[[noreturn]] inline void notAvailable(Run& run) {
    platform::print(run.io, "\nThis command is not available in this version.\n");
    throw base::RunExit(STATUS_NOT_AVAILABLE);
}

}  // namespace veldrune::commands

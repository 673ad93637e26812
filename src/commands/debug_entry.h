// Entering the debug mode at the start of a command, with the run's error
// codes for the two ways it can fail.
#pragma once

#include "base/error_code.h"
#include "link/link.h"

namespace veldrune::commands {

inline void enterDebugModeOrFail(link::Link& link, uint8_t key) {
    int16_t result = link::enterDebugMode(link, key);
    if (result == -2) base::fatalError(base::ERR_PORT_CHECK);
    if (result == -1) base::fatalError(base::ERR_PORT_REBOOT);
}

}  // namespace veldrune::commands

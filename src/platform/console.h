// Formatted console output through the platform seam.
#pragma once

#include "platform/platform.h"

namespace veldrune::platform {

// printf-style output to the platform console.
void print(Platform& platform, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace veldrune::platform

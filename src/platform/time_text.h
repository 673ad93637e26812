// The local date and time text of the timing lines: "Thu Jan 01 00:00:00 2026\n".
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace veldrune::platform {

// Weekday, month, day of month as two digits, hh:mm:ss, four-digit year, newline.
std::string localTimeText(Platform& platform, int64_t seconds);

}  // namespace veldrune::platform

// Formatted console output through the platform seam.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace veldrune::platform {

// printf-style output to the platform console.
void print(Platform& platform, const char* format, ...) __attribute__((format(printf, 2, 3)));

// printf-style text into out; false (out empty) when the format cannot be applied.
bool formatText(std::string& out, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// Local date and time of seconds as "Www Mmm dd hh:mm:ss yyyy\n".
std::string localTimeText(Platform& platform, int64_t seconds);

}  // namespace veldrune::platform

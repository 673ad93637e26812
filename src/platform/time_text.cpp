/*
 * Turns seconds into local date text through the platform, or a bare newline when strftime stores
 * nothing.
 */
#include "platform/time_text.h"

#include <ctime>

namespace veldrune::platform {

std::string localTimeText(Platform& platform, int64_t seconds) {
    std::tm parts = platform.localTime(seconds);
    char text[64];
    if (std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y\n", &parts) == 0) return "\n";
    return text;
}

}  // namespace veldrune::platform

/*
 * Formats printf-style text and local times into strings; print() formats the whole text first and
 * hands it to the platform in one write, or writes nothing when formatting fails.
 */
#include "platform/console.h"

#include <cstdio>
#include <ctime>

namespace veldrune::platform {

bool formatText(std::string& out, const char* format, va_list args) {
    char small[256];
    va_list copy;
    // The first vsnprintf uses up args, so the second pass, needed from 256 characters on, has to
    // read from this copy.
    va_copy(copy, args);
    int length = std::vsnprintf(small, sizeof small, format, args);
    if (length < 0) {
        va_end(copy);
        out.clear();
        return false;
    }
    if (static_cast<size_t>(length) < sizeof small) {
        out.assign(small, static_cast<size_t>(length));
    } else {
        out.assign(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(out.data(), out.size(), format, copy);
        out.resize(static_cast<size_t>(length));
    }
    va_end(copy);
    return true;
}

void print(Platform& platform, const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    bool ok = formatText(text, format, args);
    va_end(args);
    if (ok) platform.consoleWrite(text);
}

std::string localTimeText(Platform& platform, int64_t seconds) {
    std::tm parts = platform.localTime(seconds);
    char text[64];
    if (std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y\n", &parts) == 0) return "\n";
    return text;
}

}  // namespace veldrune::platform

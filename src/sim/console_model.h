// The screen of the simulated PC: every text written is kept, and a cursor
// position is followed from it (column and row from the start of the run,
// moved by printable characters, \r, \n and \b, wrapping at the screen width).
// When echoing, the text also goes to standard output at once, and cursor
// moves become ANSI cursor-movement sequences relative to the followed position.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace veldrune::sim {

class ConsoleModel {
public:
    static constexpr int WIDTH = 80;

    void write(std::string_view text);
    const std::string& text() const { return text_; }
    void clear() { text_.clear(); }

    platform::CursorPosition cursor() const { return cursor_; }
    void setCursor(const platform::CursorPosition& position);

    void setEcho(bool on) { echo_ = on; }
    bool echo() const { return echo_; }

private:
    void emit(std::string_view bytes);

    std::string text_;
    platform::CursorPosition cursor_;
    bool echo_ = false;
};

}  // namespace veldrune::sim

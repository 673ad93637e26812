// A console screen kept in the process: every text written is kept (unless
// told not to), and a cursor position is followed from it (column and row from the start of the run,
// moved by printable characters, \r, \n and \b, wrapping at the screen width).
// When echoing, the text also goes to standard output, and cursor moves become
// ANSI cursor-movement sequences relative to the followed position: at once, or
// (buffered) when the owner calls flush().
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace veldrune::platform {

class ConsoleModel {
public:
    static constexpr int WIDTH = 80;

    void write(std::string_view text);
    const std::string& text() const { return text_; }
    void clear() { text_.clear(); }

    CursorPosition cursor() const { return cursor_; }
    void setCursor(const CursorPosition& position);

    void setEcho(bool on) { echo_ = on; }
    // On: echoed text stays in the stdio buffer until flush() (or a full buffer).
    void setBuffered(bool on) { buffered_ = on; }
    // Echoed text not yet flushed.
    bool pending() const { return pending_; }
    void flush();
    // Off: the text is not kept (a long run on a real terminal), only followed.
    void setKeepText(bool on) { keepText_ = on; }
    bool echo() const { return echo_; }

private:
    void emit(std::string_view bytes);

    std::string text_;
    CursorPosition cursor_;
    bool echo_ = false;
    bool keepText_ = true;
    bool buffered_ = false;
    bool pending_ = false;
};

}  // namespace veldrune::platform

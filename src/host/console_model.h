// A console screen kept in the process: every text written is kept (unless
// told not to), and a cursor position is followed from it (column and row from the start of the run,
// moved by printable characters, \r, \n and \b, wrapping at the screen width).
// When echoing, the text also goes to standard output: on a terminal at once,
// with cursor moves as ANSI cursor-movement sequences relative to the followed
// position; into a pipe or a file each line once, as it stands when it ends
// (LineOutput), so that progress redrawn in place gives one readable line.
// Plain echo may be buffered: then it is written out when the owner calls
// flush() or flushEcho().
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/line_output.h"
#include "platform/platform.h"

namespace veldrune::host {

using namespace veldrune::platform;

class ConsoleModel {
public:
    static constexpr int WIDTH = 80;

    void write(std::string_view text);
    const std::string& text() const { return text_; }
    void clear() { text_.clear(); }

    CursorPosition cursor() const { return cursor_; }
    void setCursor(const CursorPosition& position);

    // Echo as to a terminal (on) or none (off).
    void setEcho(bool on) {
        echo_ = on;
        lines_.reset();
    }
    // Echo by the rule for standard output: as to a terminal when it is one,
    // line by line otherwise.
    void echoToStandardOutput();
    // Echo line by line, whatever standard output is.
    void echoLines();
    // Writes out what line-by-line echo holds back: before the run waits for
    // a key (the prompt must be seen) and at the end of the run.
    void flushEcho();
    // On: echoed text stays in the stdio buffer until flush() (or a full buffer).
    void setBuffered(bool on) { buffered_ = on; }
    // Echoed text not yet flushed.
    bool pending() const { return pending_; }
    void flush();
    // Off: the text is not kept (a long run on a real terminal), only followed.
    void setKeepText(bool on) { keepText_ = on; }
    bool echo() const { return echo_; }
    // Echoed as to a terminal: text redrawn in place shows so.
    bool redrawsInPlace() const { return echo_ && !lines_; }

private:
    void emit(std::string_view bytes);

    std::string text_;
    CursorPosition cursor_;
    bool echo_ = false;
    std::unique_ptr<LineOutput> lines_;  // line-by-line echo, when set
    bool keepText_ = true;
    bool buffered_ = false;
    bool pending_ = false;
};

}  // namespace veldrune::host

// Console output for a pipe or a file. On a terminal, progress figures are
// redrawn in place with \r, \b and cursor moves; written to a file they would
// pile up hundreds of times. Here the current line is kept as a terminal would
// show it, and is written out once, as it stands when it ends. A line that
// is drawn over from its start with another text (the next phase of a run:
// "Erasing" by "Updating" by "Verifying") is a finished line of its own: it
// is written out as it stood, so that a log holds every phase.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace veldrune::host {

class LineOutput {
public:
    explicit LineOutput(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}

    // Text as the tool writes it: printable characters, \n, \r, \b and \t.
    void write(std::string_view text);
    // The cursor moved to column on the same line, or (otherLine) to another line.
    void moveTo(int column, bool otherLine);
    // Writes what the current line holds beyond what was written already: before
    // the run waits for a key (the prompt must be seen) and at the end.
    void flush();

private:
    void put(char c);
    void endLine();
    // The current line is done: written out as it stands (without its
    // trailing blanks), and a new one begins.
    void endPhase();

    std::function<void(std::string_view)> sink_;
    std::string line_;
    size_t column_ = 0;
    size_t written_ = 0;  // characters of line_ already handed to the sink
    bool changed_ = false;  // a character already written was drawn over
    bool returned_ = false;  // a carriage return came, and nothing since
};

}  // namespace veldrune::host

/*
 * Follows a text cursor through the written bytes and passes the same bytes on for echo. write()
 * brings the kept text and cursor_ up to date before emit() sends them to lines_ when it is set,
 * or else to standard output. Plain buffered output sets pending_, the one thing flush() looks at,
 * so text held in lines_ comes out through flushEcho() instead.
 */
#include "host/console_model.h"

#include <unistd.h>

#include "host/process_signals.h"

#include <cstdio>

namespace veldrune::host {

void ConsoleModel::write(std::string_view text) {
    if (keepText_) text_.append(text);
    for (char c : text) {
        switch (c) {
            case '\n':
                cursor_.column = 0;
                ++cursor_.row;
                break;
            case '\r': cursor_.column = 0; break;
            case '\b':
                if (cursor_.column > 0) --cursor_.column;
                break;
            // Goes to the next multiple of 8, so column 3 becomes 8 and column 8 becomes 16. From
            // 72 on the result is 80, which the width check below turns into a new row.
            case '\t': cursor_.column = (cursor_.column / 8 + 1) * 8; break;
            default:
                if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) ++cursor_.column;
                break;
        }
        if (cursor_.column >= WIDTH) {
            cursor_.column = 0;
            ++cursor_.row;
        }
    }
    if (echo_) emit(text);
}

void ConsoleModel::echoToStandardOutput() {
    if (::isatty(::fileno(consoleOutput())) != 0)
        setEcho(true);
    else
        echoLines();
}

void ConsoleModel::echoLines() {
    echo_ = true;
    lines_ = std::make_unique<LineOutput>([](std::string_view bytes) { writeStandardOutput(bytes); });
}

void ConsoleModel::flushEcho() {
    if (lines_) lines_->flush();
    flushStandardOutput();
    pending_ = false;
}

void ConsoleModel::setCursor(const CursorPosition& position) {
    CursorPosition target = position;
    if (target.column < 0) target.column = 0;
    if (target.column >= WIDTH) target.column = WIDTH - 1;
    if (target.row < 0) target.row = 0;
    if (echo_ && lines_) {
        lines_->moveTo(target.column, target.row != cursor_.row);
    } else if (echo_) {
        std::string moves;
        char step[24];
        // Moves are relative to the followed row, so cursor_ may change only after they are built.
        // Going from row 5 to row 3, column 10 sends ESC[2A, then \r, then ESC[10C. Column 0 needs
        // no last step, and terminals would take a count of 0 as 1.
        const int rows = target.row - cursor_.row;
        if (rows != 0) {
            std::snprintf(step, sizeof step, "\x1b[%d%c", rows < 0 ? -rows : rows, rows < 0 ? 'A' : 'B');
            moves += step;
        }
        moves += '\r';
        if (target.column > 0) {
            std::snprintf(step, sizeof step, "\x1b[%dC", target.column);
            moves += step;
        }
        emit(moves);
    }
    cursor_ = target;
}

void ConsoleModel::emit(std::string_view bytes) {
    if (lines_) {
        lines_->write(bytes);
        return;
    }
    writeStandardOutput(bytes, !buffered_);
    if (buffered_) pending_ = true;
}

void ConsoleModel::flush() {
    if (!pending_) return;
    flushStandardOutput();
    pending_ = false;
}

}  // namespace veldrune::host

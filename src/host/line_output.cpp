/*
 * Edits one line in memory as a cursor would and hands text to sink_ at a flush or a line end.
 * write turns control characters into cursor changes and passes printable ones to put. written_
 * tells flush how much the sink already has, so it sends the rest or, after a visible change, the
 * whole line again.
 */
#include "host/line_output.h"

namespace veldrune::host {

void LineOutput::put(char c) {
    // Another text from the start of the line: the next phase.
    if (returned_ && column_ == 0 && !line_.empty() && line_[0] != c && line_[0] != ' ' && c != ' ') endPhase();
    returned_ = false;
    if (column_ < line_.size()) {
        // Drawing over text the sink has not seen needs no repeat.
        if (column_ < written_ && line_[column_] != c) changed_ = true;
        line_[column_] = c;
    } else {
        // A cursor beyond the end leaves a gap, which is filled with blanks.
        line_.resize(column_, ' ');
        line_ += c;
    }
    ++column_;
}

void LineOutput::write(std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '\n': endLine(); break;
            case '\r':
                column_ = 0;
                returned_ = true;
                break;
            case '\b':
                if (column_ > 0) --column_;
                break;
            case '\t':
                // From column 1 this puts seven blanks and stops at 8.
                do put(' ');
                while (column_ % 8 != 0);
                break;
            default:
                if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) put(c);
                break;
        }
    }
}

void LineOutput::moveTo(int column, bool otherLine) {
    if (otherLine) endLine();
    column_ = column > 0 ? static_cast<size_t>(column) : 0;
}

void LineOutput::flush() {
    if (changed_) {
        // What was shown of this line was drawn over: show the line anew below it.
        sink_("\n" + line_);
        changed_ = false;
    } else if (line_.size() > written_) {
        sink_(std::string_view(line_).substr(written_));
    }
    written_ = line_.size();
}

void LineOutput::endPhase() {
    while (!line_.empty() && line_.back() == ' ' && line_.size() > written_) line_.pop_back();
    endLine();
}

void LineOutput::endLine() {
    flush();
    sink_("\n");
    line_.clear();
    column_ = 0;
    written_ = 0;
}

}  // namespace veldrune::host

/*
 * Feeds LineOutput the redraw patterns of a console tool and compares everything the sink
 * received. The cases cover redraws by backspace, carriage return and cursor move, then flushes in
 * mid-line, then changes of phase. Expected strings hold the final figures, plus whatever a flush
 * had already let out.
 */
#include "host/line_output.h"

#include <gtest/gtest.h>

namespace veldrune::host {
namespace {

struct Recorder {
    std::string out;
    // The lambda points at this Recorder, so a copy would still append to the first one's out.
    LineOutput lines{[this](std::string_view text) { out.append(text); }};
};

TEST(LineOutput, ProgressRedrawnWithBackspacesIsWrittenOnceAsItEnds) {
    Recorder r;
    r.lines.write("Reading...  00%");
    for (int i = 1; i <= 99; ++i) {
        char figure[8];
        // Two digits and the percent sign match the three backspaces, and with the end mark the
        // text fills all 8 bytes.
        std::snprintf(figure, sizeof figure, "\b\b\b%02d%%", i);
        r.lines.write(figure);
    }
    r.lines.write("\nnext\n");
    EXPECT_EQ(r.out, "Reading...  99%\nnext\n");
}

TEST(LineOutput, CarriageReturnRedrawsTheWholeLine) {
    Recorder r;
    for (int i = 0; i <= 100; i += 10) {
        char line[32];
        // Each redraw starts with the same C, so put sees no new phase.
        std::snprintf(line, sizeof line, "\rCount... : %02d%% ", i);
        r.lines.write(line);
    }
    r.lines.write("\n");
    EXPECT_EQ(r.out, "Count... : 100% \n");
}

TEST(LineOutput, CursorMovedBackOnTheSameLine) {
    Recorder r;
    r.lines.write("Packet : 0000");
    for (int i = 1; i <= 5; ++i) {
        // "Packet : " has 9 characters, so column 9 is the first digit.
        r.lines.moveTo(9, false);
        r.lines.write(std::to_string(1000 + i));
    }
    r.lines.write(" done\n");
    EXPECT_EQ(r.out, "Packet : 1005 done\n");
}

TEST(LineOutput, AMoveToAnotherLineEndsTheCurrentOne) {
    Recorder r;
    r.lines.write("first");
    r.lines.moveTo(2, true);
    r.lines.write("x\n");
    EXPECT_EQ(r.out, "first\n  x\n");
}

TEST(LineOutput, APromptIsShownBeforeAKeyIsAwaitedAndNotRepeated) {
    Recorder r;
    r.lines.write("choose one drive:");
    r.lines.flush();
    EXPECT_EQ(r.out, "choose one drive:");
    r.lines.write("2\nPort: 170\n");
    EXPECT_EQ(r.out, "choose one drive:2\nPort: 170\n");
}

TEST(LineOutput, ALineDrawnOverAfterItWasShownIsShownAnew) {
    Recorder r;
    r.lines.write("Erase 00%");
    r.lines.flush();
    // The flushed 00% is drawn over, which sets changed_; the 50% is replaced before the line ends
    // and does not appear.
    r.lines.write("\b\b\b50%\b\b\b99%\n");
    EXPECT_EQ(r.out, "Erase 00%\nErase 99%\n");
}

// Into a log, every phase of a write keeps its line: the erase, the
// programming and the verify of each bank, each as it ended.
TEST(LineOutput, EachPhaseDrawnOverByTheNextKeepsItsLine) {
    Recorder r;
    // The blanks wipe out the rest of "Chip Erase...", and endPhase drops them when the U of the
    // next text meets the E.
    r.lines.write("\nErasing.....00%\b\b\bChip Erase...\rErasing.....100%                     ");
    r.lines.write("\rUpdating.....00%\b\b\b50%\b\b\b99%\rUpdating....100%");
    r.lines.write("\rVerifying....00%\b\b\b100%\rBank0 Ok!        ");
    r.lines.write("\rUpdating.....00%\b\b\b100%\rVerifying....100%\rBank1 Ok!\n");
    EXPECT_EQ(r.out,
              "\nErasing.....100%\nUpdating....100%\nVerifying....100%\nBank0 Ok!\nUpdating.....100%\n"
              "Verifying....100%\nBank1 Ok!\n");
}

TEST(LineOutput, TabsAndControlBytes) {
    Recorder r;
    // The literal is split because c would otherwise be read as another hex digit of \x1b.
    r.lines.write("a\tb\x07\x1b" "c\n");
    EXPECT_EQ(r.out, "a       bc\n");
}

}  // namespace
}  // namespace veldrune::host

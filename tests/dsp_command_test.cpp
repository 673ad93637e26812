// DR and DW through the whole tool against a simulated drive.
#include <gtest/gtest.h>

#include <sstream>

#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

// Three planes of 0x2000 bytes. Word n has its low byte at n, its middle byte at 0x2000 + n and
// its high byte at 0x4000 + n.
constexpr uint32_t DSP_SIZE = 3 * 0x2000;

// Splits at CR LF only, so a dump with bare LF ends would come back as one line and fail the line
// counts. A final CR LF adds no empty line, and a last line without one is still returned.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        result.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return result;
}

TEST(DspCommands, ReadThenWriteRoundTripsTheDspMemory) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    // Three known bytes are set in word 5, one in each plane: 0x12 low, 0x34 middle, 0x56 high.
    // The dump prints the high byte first, so its sixth line must read 563412.
    std::vector<uint8_t> dsp = patternBytes(DSP_SIZE, 7);
    dsp[0x0005] = 0x12;
    dsp[0x2005] = 0x34;
    dsp[0x4005] = 0x56;
    writeBytes(pc.path("dsp.bin"), dsp);

    ToolResult read = pc.run("2 dr dump.txt");
    ASSERT_EQ(read.status, 0) << read.console;
    std::vector<std::string> dump = lines(pc.text("dump.txt"));
    // DR dumps 6144 (0x1800) of the 0x2000 words in a plane, which is why the write below leaves
    // the last 2,048 bytes of each plane as they were.
    ASSERT_EQ(dump.size(), 6144u);
    EXPECT_EQ(dump[5], "563412");
    EXPECT_NE(read.console.find("\rCount... : 99% \rCount... : 100% \n>>> Please REBOOT your PC !\n"),
              std::string::npos);
    EXPECT_TRUE(pc.machine().drive(2)->inDebugMode()) << "DR leaves the drive in debug mode";

    // Change the memory, write the dump back: the words come back, the last
    // 2,048 bytes of each plane are left alone.
    std::vector<uint8_t> changed = patternBytes(DSP_SIZE, 8);
    // A second pattern tells restored bytes from untouched ones; with the first pattern still in
    // place, a DW that wrote nothing would pass.
    writeBytes(pc.path("dsp.bin"), changed);
    ToolResult write = pc.run("2 dw dump.txt");
    ASSERT_EQ(write.status, 0) << write.console;
    std::vector<uint8_t> after = pc.bytes("dsp.bin");
    for (uint32_t plane = 0; plane < 3; ++plane) {
        for (uint32_t n = 0; n < 0x2000; ++n) {
            uint32_t a = plane * 0x2000 + n;
            // For example, address 0x2005 is plane 1, n = 5, and must hold the dumped 0x34 again.
            // Address 0x3800 is plane 1, n = 6144, and must keep its changed byte.
            ASSERT_EQ(after[a], n < 6144 ? dsp[a] : changed[a]) << "address " << a;
        }
    }
    EXPECT_NE(write.console.find("\rCount... : 100% \rCount... : 100% "), std::string::npos);
}

TEST(DspCommands, WriteTakesLinesAsHexNumbersAndWritesOnlyTheLinesGiven) {
    SimulatedPc pc(oneDrive(1, "sata", "SST39SF040"));
    // The fill 0x11 occurs in none of the words written, so a byte that still holds it was not
    // written.
    writeBytes(pc.path("dsp.bin"), std::vector<uint8_t>(DSP_SIZE, 0x11));
    // The position of a line picks its word, and a blank line uses up its position: 0x345678 goes
    // to word 3, not 2. "12" is the number 0x000012, so its middle and high bytes are written as
    // 0. The line ends are mixed on purpose, and a 0x prefix is accepted.
    writeText(pc.path("dump.txt"), "ABCDEF\n12\r\n \n0x345678\n");
    ToolResult result = pc.run("1 dw /SATA dump.txt");
    ASSERT_EQ(result.status, 0) << result.console;
    std::vector<uint8_t> dsp = pc.bytes("dsp.bin");
    EXPECT_EQ(dsp[0], 0xEF);
    EXPECT_EQ(dsp[0x2000], 0xCD);
    EXPECT_EQ(dsp[0x4000], 0xAB);
    EXPECT_EQ(dsp[1], 0x12);
    EXPECT_EQ(dsp[0x2001], 0x00);
    EXPECT_EQ(dsp[0x4001], 0x00);
    EXPECT_EQ(dsp[2], 0x11) << "a line without a number writes nothing";
    EXPECT_EQ(dsp[3], 0x78);
    EXPECT_EQ(dsp[0x4003], 0x34);
    EXPECT_EQ(dsp[4], 0x11) << "only as many words as the file has lines";
}

TEST(DspCommands, DspKeyAnsweredWith73MakesEveryAccessWaitFor73) {
    // 0x73 is accepted as an answer to the DSP key, whereas the 0x50 in the failure cases below
    // ends the run with 254.
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040", "dsp_status = 0x73\n"));
    ToolResult result = pc.run("2 dr dump.txt");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_EQ(lines(pc.text("dump.txt")).size(), 6144u);
}

TEST(DspCommands, FailuresEndWithTheirCodes) {
    struct Case {
        std::string machine;
        std::string line;
        int status;
        std::string message;
    };
    // The first case has its drive at position 2 but names drive 1, so the packet device check
    // refuses it. The others fail at the DSP key, at creating the output in a directory that does
    // not exist, and at opening the input.
    const Case cases[] = {
        {oneDrive(2, "ide", "SST39SF040"), "1 dr dump.txt", 4, "\nDrive 1 (port 1F0, master) is no packet device"},
        {oneDrive(2, "ide", "SST39SF040", "dsp_status = 0x50\n"), "2 dr dump.txt", 254,
         "\nERR:fail to initial IDE port, check the IDE port!\n"},
        {oneDrive(2, "ide", "SST39SF040"), "2 dr nodir/dump.txt", 253, "\nERR:fail to open output file!\n"},
        {oneDrive(2, "ide", "SST39SF040"), "2 dw missing.txt", 252, "\nERR:fail to open input file!\n"},
    };
    for (const Case& c : cases) {
        SimulatedPc pc(c.machine);
        ToolResult result = pc.run(c.line);
        EXPECT_EQ(result.status, c.status) << c.line;
        EXPECT_NE(result.console.find(c.message), std::string::npos) << result.console;
        EXPECT_EQ(result.console.find("REBOOT"), std::string::npos) << "no reboot notice after a fatal error";
    }
}

TEST(DspCommands, WriteWithoutFileStopsBeforeTheDebugMode) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    pc.keepTrace();
    ToolResult result = pc.run("2 dw missing.txt");
    EXPECT_EQ(result.status, 252);
    // The whole trace is searched, as the input file must be opened before command 0x80 is sent,
    // not merely before the first DSP write.
    for (const sim::TraceEntry& e : pc.machine().trace().entries())
        EXPECT_FALSE(e.out && e.port == 0x1F7 && e.value == 0x80) << "no debug-mode entry";
}

TEST(DspCommands, AWordThatDoesNotStickIsRewrittenAHundredTimesThenFails) {
    // A DSP window that takes no writes: every verify differs on byte 0 of line 0.
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040", "dsp_read_only = true\n"));
    // The memory stays 0 whatever is written, and the word 000001 differs from it only in its low
    // byte, so each failure is reported for index 0.
    writeBytes(pc.path("dsp.bin"), std::vector<uint8_t>(DSP_SIZE, 0x00));
    writeText(pc.path("dump.txt"), "000001\n");
    ToolResult result = pc.run("2 dw dump.txt");
    EXPECT_EQ(result.status, 245);
    size_t count = 0;
    // Stepping one character past each match lets the search go on to the next message instead of
    // finding the same one forever.
    for (size_t pos = 0; (pos = result.console.find("count: 0 index: 0write failed\n", pos)) != std::string::npos; ++pos)
        ++count;
    // The first attempt and its 100 rewrites each report one failure, which makes 101.
    EXPECT_EQ(count, 101u);
    EXPECT_NE(result.console.find("\nERR:verify flash failed!\n"), std::string::npos);
}

TEST(DspCommands, ADumpWithMoreLinesThanAPlaneIsRefusedBeforeTheDriveIsTouched) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    std::string text;
    // 0x2001 lines is one more than the 0x2000 words that the planes can hold.
    for (int i = 0; i < 0x2001; ++i) text += "000000\n";
    writeText(pc.path("dump.txt"), text);
    ToolResult result = pc.run("2 dw dump.txt");
    EXPECT_EQ(result.status, 249);
    EXPECT_FALSE(pc.machine().drive(2)->inDebugMode());
}

// A line the scan would cut short at a character that is no hex digit is
// refused with its number (line), as the other faults are, before the debug mode.
TEST(DspCommands, ADumpThatCannotBeReadWordForWordIsRefusedBeforeTheDriveIsTouched) {
    struct Case {
        const char* what;
        std::string dump;
        int line = 0;  // the line named, 0 for none
    };
    const Case cases[] = {
        {"a line of 30 characters", "000001\n000000000000000000000000000002\n000003\n"},
        {"a line of 19 characters", "00000000000000000AB\r\n"},
        {"a line of 19 characters and no line end", "00000000000000000AB"},
        {"no line at all", ""},
        {"no word at all", "\n  \r\n"},
        {"a letter past f", "123456\n12g456\n", 2},
        {"a NUL byte", std::string("12\0" "3456\n", 7), 1},
        {"a word after the number", "000000\n000000\n123456 x\n", 3},
        {"a text line", "\n  \r\nnot hex\n", 3},
        {"0x alone", "0x\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
        std::vector<uint8_t> dsp = patternBytes(DSP_SIZE, 3);
        writeBytes(pc.path("dsp.bin"), dsp);
        writeText(pc.path("dump.txt"), c.dump);
        ToolResult result = pc.run("2 dw dump.txt");
        EXPECT_EQ(result.status, 249);
        std::string tail = "\nERR:input file format mismatched!\n";
        if (c.line > 0)
            tail = "\nline " + std::to_string(c.line) + " of the dump holds a character that is no hex digit\n" + tail;
        // Without this check a shorter console would make the subtraction below wrap around and
        // substr throw.
        ASSERT_GE(result.console.size(), tail.size()) << result.console;
        // Comparing the end of the console also proves that nothing, such as a reboot notice,
        // follows the error.
        EXPECT_EQ(result.console.substr(result.console.size() - tail.size()), tail) << result.console;
        EXPECT_FALSE(pc.machine().drive(2)->inDebugMode());
        EXPECT_TRUE(sameBytes(pc.bytes("dsp.bin"), dsp));
    }
}

TEST(DspCommands, LinesOfEighteenCharactersAreWholeWordsInLfAndCrLfFiles) {
    for (const char* end : {"\n", "\r\n"}) {
        SCOPED_TRACE(end[0] == '\r' ? "CR LF" : "LF");
        SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
        writeBytes(pc.path("dsp.bin"), std::vector<uint8_t>(DSP_SIZE, 0x11));
        // Eighteen characters is the longest line taken; the cases above refuse 19. The line end
        // is not counted, so the CR LF file passes too. If the line were split in two, 123456
        // would land beyond word 1.
        writeText(pc.path("dump.txt"), std::string("000000000000ABCDEF") + end + "123456" + end);
        ToolResult result = pc.run("2 dw dump.txt");
        ASSERT_EQ(result.status, 0) << result.console;
        std::vector<uint8_t> dsp = pc.bytes("dsp.bin");
        EXPECT_EQ(dsp[0], 0xEF);
        EXPECT_EQ(dsp[0x4000], 0xAB);
        EXPECT_EQ(dsp[1], 0x56) << "the second line is word 1";
        EXPECT_EQ(dsp[0x4001], 0x12);
        EXPECT_EQ(dsp[2], 0x11);
    }
}

TEST(DspCommands, AReadErrorOfTheDumpIsNoEndOfFile) {
    // Reading this file at its start fails with an I/O error.
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    // On Linux this file opens, but address 0 is not mapped, so the first read fails. Status 250
    // keeps this apart from a file that cannot be opened (252) and an empty dump (249).
    ToolResult result = pc.run("2 dw /proc/self/mem");
    EXPECT_EQ(result.status, 250);
    EXPECT_NE(result.console.find("\nERR:fail to read input file!\n"), std::string::npos) << result.console;
    EXPECT_FALSE(pc.machine().drive(2)->inDebugMode());
}

TEST(DspCommands, ASecondRunFindsTheDriveStillInDebugModeAndReleasesItFirst) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    pc.keepTrace();
    ASSERT_EQ(pc.run("2 dr a.txt").status, 0);
    ToolResult second = pc.run("2 dr b.txt");
    ASSERT_EQ(second.status, 0) << second.console;
    // The expected list is matched from entry 0, so this trace begins with the second run, while
    // the debug mode of the drive has outlasted the first.
    const std::vector<sim::TraceEntry>& t = pc.machine().trace().entries();
    auto out = [](uint16_t port, uint16_t value) { return sim::TraceEntry{0, port, value, true, false, false}; };
    // Read values are left out, as the status a drive returns is not what is tested here; the
    // order of the accesses is.
    auto same = [](const sim::TraceEntry& a, const sim::TraceEntry& b) {
        return a.out == b.out && a.port == b.port && (!a.out || a.value == b.value);
    };
    // The check that a packet device is there sees the debug-mode status and
    // goes no further; then the entry releases the drive and enters again.
    const sim::TraceEntry expected[] = {
        out(0x1F6, 0xB0), {0, 0x1F7, 0, false, false, false},
        out(0x1F6, 0xB0), {0, 0x1F7, 0, false, false, false}, out(0x1F2, 0x08), out(0x1F1, 0x00),
        out(0x1F7, 0x81), {0, 0x1F7, 0, false, false, false}, out(0x1F3, 0x7E), out(0x1F7, 0x80),
    };
    ASSERT_GE(t.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) EXPECT_TRUE(same(t[i], expected[i])) << "access " << i;
}

}  // namespace
}  // namespace veldrune::testing

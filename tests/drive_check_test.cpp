// The check before the first debug-mode write to a drive named by number: the
// key and command 0x80 go only to a packet device (or a controller already in
// debug mode), never to a hard disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

// Builds an expected port write. The leading 0 is a field that same() does not compare.
sim::TraceEntry out(uint16_t port, uint16_t value) { return {0, port, value, true, false, false}; }
sim::TraceEntry in(uint16_t port) { return {0, port, 0, false, false, false}; }
// The value counts only for writes. What a read returns comes from the drive and in() carries a
// fixed 0, so a read matches on direction, port and the word flag alone.
bool same(const sim::TraceEntry& a, const sim::TraceEntry& b) {
    return a.out == b.out && a.port == b.port && a.word == b.word && (!a.out || a.value == b.value);
}

struct DiskCase {
    const char* name;
    std::string line;
    std::string file;  // a file the command would write
};

class HardDiskAtPosition : public ::testing::TestWithParam<DiskCase> {};

TEST_P(HardDiskAtPosition, GetsNoDebugModeCommandAndTheRunEndsWithOneLine) {
    SimulatedPc pc("[[disk]]\nposition = 1\n");
    pc.keepTrace();
    const DiskCase& c = GetParam();
    ToolResult result = pc.run(c.line);
    EXPECT_EQ(result.status, 4) << result.console;
    EXPECT_NE(result.console.find("\nDrive 1 (port 1F0, master) is no packet device: no debug-mode command is sent "
                                  "to it\n"),
              std::string::npos)
        << result.console;
    // The refusal is a plain line with status 4, without the ERR: prefix.
    EXPECT_EQ(result.console.find("ERR:"), std::string::npos) << result.console;
    const auto& trace = pc.machine().trace().entries();
    // Selecting the drive through 1F6 and DEVICE RESET (0x08) on 1F7 are let through. A write to
    // 1F3, where the key goes, to 1F2, or of another command to 1F7 fails the test.
    EXPECT_TRUE(std::none_of(trace.begin(), trace.end(), [](const sim::TraceEntry& e) {
        return e.out && (e.port == 0x1F3 || e.port == 0x1F2 || (e.port == 0x1F7 && e.value != 0x08));
    })) << pc.machine().trace().text();
    // An empty name marks a command with no output file, as in Check and Erase. For "1 r x.hex"
    // the refused run must leave no x.hex behind.
    if (!c.file.empty()) {
        EXPECT_FALSE(std::filesystem::exists(pc.path(c.file)));
    }
}

INSTANTIATE_TEST_SUITE_P(DebugModeCommands, HardDiskAtPosition,
                         ::testing::Values(DiskCase{"Check", "1 c", ""}, DiskCase{"Read", "1 r x.hex", "x.hex"},
                                           DiskCase{"Erase", "1 e", ""}, DiskCase{"DspRead", "1 dr d.txt", "d.txt"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DriveCheck, APacketDeviceIsKnownByItsSignatureBeforeTheKey) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    pc.keepTrace();
    ToolResult result = pc.run("2 c");
    ASSERT_EQ(result.status, 0) << result.console;
    const auto& t = pc.machine().trace().entries();
    // Position 2 is the slave on port 1F0, hence 0xB0. Status and signature (1F4, 1F5) are read
    // first; then the drive is selected again, and the key 0x5E and command 0x80 follow.
    const sim::TraceEntry expected[] = {out(0x1F6, 0xB0), in(0x1F7), in(0x1F4),        in(0x1F5),
                                        out(0x1F6, 0xB0), in(0x1F7), out(0x1F3, 0x5E), out(0x1F7, 0x80)};
    // Only the start of the trace is compared, and a shorter one would be indexed past its end.
    ASSERT_GE(t.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) EXPECT_TRUE(same(t[i], expected[i])) << "access " << i;
}

}  // namespace
}  // namespace veldrune::testing

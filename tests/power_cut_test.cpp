// The power-cut test: each flash-changing command is cut at access numbers
// spread over its whole run (backup, erase, each bank, the OPC step, the end),
// then the tool is run again as the journal's message says. Counted per cut
// point: (a) the next run printed the journal's message (a cut before the
// journal was written must have left the flash untouched instead), (b) after
// the finishing run the flash holds the image and the OPC area the drive's
// own, (c) a backup equal to the original flash is kept (not for UW, which
// cannot read the flash first). A cut while the drive's firmware copies UW's
// image into the flash is reported as "state unknown" and counted apart.
//
// Half the cuts fall at port access numbers, half at virtual times (which
// reach into the long erase and program waits, where few accesses happen).
// VELDRUNE_POWER_CUTS sets the cut points per command (default 30); the
// longer sweep is
//   VELDRUNE_POWER_CUTS=400 build/veldrune_tool_tests --gtest_filter='PowerCut*'
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

// Whether a journal is left in the pc's state folder.
bool anyJournal(const SimulatedPc& pc) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(pc.stateFolder(), ec))
        if (entry.path().extension() == ".jnl") return true;
    return false;
}

using Bytes = std::vector<uint8_t>;

struct Scenario {
    const char* name;
    std::string machine;
    uint32_t size;
    std::string command;  // after the drive number; "fw.bin" is the image
    bool erasesOnly;      // the expected flash is blank
    bool keepsOpc;        // /O 1F000 800: the area stays the drive's
    bool backsUp = true;  // UW cannot read the flash first
};

std::ostream& operator<<(std::ostream& out, const Scenario& s) { return out << s.name; }

int cutPoints() {
    const char* text = std::getenv("VELDRUNE_POWER_CUTS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 30;
}

Bytes rawImage(uint32_t size) {
    Bytes bytes = patternBytes(size, 9);
    bytes[0] = 0x00;  // never a hex image's ':'
    return bytes;
}

Bytes expectedFlash(const Scenario& s, const Bytes& original) {
    if (s.erasesOnly) return Bytes(s.size, 0xFF);
    Bytes expected = rawImage(s.size);
    if (s.keepsOpc) std::copy_n(original.begin() + 0x1F000, 0x800, expected.begin() + 0x1F000);
    return expected;
}

bool backupKept(const SimulatedPc& pc, const Bytes& original) {
    for (const auto& entry : std::filesystem::directory_iterator(pc.path("")))
        if (entry.path().filename().string().rfind("backup-", 0) == 0 && readBytes(entry.path()) == original)
            return true;
    return false;
}

struct Counts {
    int points = 0, cut = 0, beforeJournal = 0, message = 0, flash = 0, backup = 0, unknown = 0;
};

class PowerCut : public ::testing::TestWithParam<Scenario> {};

TEST_P(PowerCut, EveryCutIsFinishedByTheRunThatTheJournalAsksFor) {
    const Scenario& s = GetParam();
    uint64_t total = 0;
    uint64_t totalNs = 0;
    Bytes original;
    {
        SimulatedPc pc(s.machine);
        original = pc.fillFlash(s.size, 3);
        writeBytes(pc.path("fw.bin"), rawImage(s.size));
        const ToolResult whole = pc.run("1 " + s.command);
        ASSERT_EQ(0, whole.status) << whole.console;
        total = pc.machine().portAccesses();
        totalNs = pc.machine().nowNs();
    }
    // The time cuts fall after the backup, in the changes themselves: the
    // same run without a backup tells how long they take.
    uint64_t changeNs = totalNs;
    {
        const NoBackup noBackup;
        SimulatedPc pc(s.machine);
        pc.fillFlash(s.size, 3);
        writeBytes(pc.path("fw.bin"), rawImage(s.size));
        ASSERT_EQ(0, pc.run("1 " + s.command).status);
        changeNs = pc.machine().nowNs();
    }
    const Bytes expected = expectedFlash(s, original);
    const int points = cutPoints();
    Counts c;
    for (int k = 0; k < points; ++k) {
        // Even points by access number over the whole run, odd ones by time
        // over the changes after the backup.
        const auto place = [&](uint64_t whole) {
            return 1 + (whole - 1) * static_cast<uint64_t>(k | 1) / static_cast<uint64_t>(points + 1);
        };
        const bool byTime = k % 2 == 1;
        const std::string at = byTime ? std::to_string((totalNs - changeNs + place(changeNs)) / 1000) + " us"
                                      : std::to_string(place(total));
        SimulatedPc pc(s.machine + "[power_cut]\n" + (byTime ? "at_us = " : "at_access = ") +
                       at.substr(0, at.find(' ')) + "\n");
        pc.fillFlash(s.size, 3);
        writeBytes(pc.path("fw.bin"), rawImage(s.size));
        ++c.points;
        if (!pc.run("1 " + s.command).powerCut) continue;
        ++c.cut;
        writeText(pc.path("machine.toml"), s.machine);
        const ToolResult next = pc.run("1 c");
        std::string finish = finishingCommand(next.console);
        if (!finish.empty()) {
            ++c.message;
            // A cut while the drive's firmware copied its memory into the flash.
            if (next.console.find("Flash: state unknown") != std::string::npos) ++c.unknown;
        } else if (pc.bytes("flash.bin") == original) {
            // Cut before the journal: nothing was changed; the same command again.
            ++c.beforeJournal;
            finish = "1 " + s.command;
        }
        bool flashOk = false;
        if (!finish.empty()) {
            const ToolResult done = pc.run(finish);
            flashOk = done.status == 0 && pc.bytes("flash.bin") == expected &&
                      !anyJournal(pc);
            if (!flashOk) ADD_FAILURE() << "cut at access " << at << ": " << finish << "\n" << done.console;
        } else {
            ADD_FAILURE() << "cut at access " << at << ": no message and the flash was changed\n" << next.console;
        }
        if (flashOk) ++c.flash;
        if (!s.backsUp) continue;
        if (backupKept(pc, original)) ++c.backup;
        else ADD_FAILURE() << "cut at access " << at << ": no backup equal to the original flash";
    }
    std::printf("[ power cut ] %s: %d cut points over %llu accesses and %.3f s; message %d/%d (%d before the journal, flash "
                "untouched, %d in the drive's own copy: state unknown); flash recovered %d/%d; backup kept %d/%d\n",
                s.name, c.points, static_cast<unsigned long long>(total), static_cast<double>(totalNs) / 1e9, c.message, c.cut - c.beforeJournal,
                c.beforeJournal, c.unknown, c.flash, c.cut, c.backup, s.backsUp ? c.cut : 0);
    EXPECT_EQ(c.points, c.cut);
    EXPECT_EQ(c.cut - c.beforeJournal, c.message);
    EXPECT_EQ(c.cut, c.flash);
    if (s.backsUp) {
        EXPECT_EQ(c.cut, c.backup);
    }
}

// The sweep reads no port trace: its machines keep none in memory.
std::string sweptDrive(const std::string& chip) { return "trace_limit = 0\n" + oneDrive(1, "ide", chip); }

INSTANTIATE_TEST_SUITE_P(
    Commands, PowerCut,
    ::testing::Values(
        Scenario{"W_jedec_SST39SF010A_O", sweptDrive("SST39SF010A"), 0x20000, "w /O 1F000 800 fw.bin",
                 false, true},
        Scenario{"W_page_write_AT29C010A_O", sweptDrive("AT29C010A"), 0x20000, "w /O 1F000 800 fw.bin",
                 false, true},
        Scenario{"W_serial_SST25VF040_O", sweptDrive("SST25VF040"), 0x80000, "w /O 1F000 800 fw.bin",
                 false, true},
        Scenario{"W_differences_SST39SF010A_O", sweptDrive("SST39SF010A"), 0x20000, "w /D /O 1F000 800 fw.bin",
                 false, true},
        Scenario{"E_SST39SF010A", sweptDrive("SST39SF010A"), 0x20000, "e", true, false},
        Scenario{"SW_ICE28LF010", sweptDrive("ICE28LF010"), 0x20000, "sw /M fw.bin", false, false},
        Scenario{"UW_SST39SF010A", sweptDrive("SST39SF010A"), 0x20000, "uw fw.bin", false, false, false}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veldrune::testing

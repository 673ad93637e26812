// Power cuts: what a cut leaves of a running flash operation, and the machine
// that dies at the chosen access or time, saved as it was at that instant.
#include "sim/power_cut.h"

#include <gtest/gtest.h>

#include "platform/power_lost.h"
#include "sim/machine.h"
#include "support/temp_dir.h"

namespace veldrune::sim {
namespace {

using veldrune::testing::readBytes;
using veldrune::testing::readText;
using veldrune::testing::TempDir;

struct CutCase {
    const char* name;
    ChangeKind kind;
    uint8_t before;
    uint8_t after;
    uint64_t cutNs;  // the operation runs from 100 to 900
    uint8_t expected;
};

class CutOfOneCell : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutOfOneCell, LeavesThePlausibleValue) {
    const CutCase& c = GetParam();
    PendingChange change{c.kind, 1, {c.before}, 100, 900};
    std::vector<uint8_t> cells{0x11, c.after, 0x22};
    applyPowerCut(change, cells, c.cutNs);
    EXPECT_EQ(c.expected, cells[1]);
    EXPECT_EQ(0x11, cells[0]);
    EXPECT_EQ(0x22, cells[2]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutOfOneCell,
    ::testing::Values(CutCase{"ProgramNotBegun", ChangeKind::Program, 0xFF, 0x00, 100, 0xFF},
                      // Half the time: bits 0-3 programmed, 4-7 still the old ones.
                      CutCase{"ProgramHalfDone", ChangeKind::Program, 0xFF, 0x00, 500, 0xF0},
                      CutCase{"ProgramOnlyClearsBits", ChangeKind::Program, 0x0F, 0x05, 500, 0x05},
                      CutCase{"ProgramEnded", ChangeKind::Program, 0xFF, 0x00, 900, 0x00},
                      CutCase{"EraseNotBegun", ChangeKind::Erase, 0x12, 0xFF, 100, 0x12},
                      CutCase{"EraseEnded", ChangeKind::Erase, 0x12, 0xFF, 900, 0xFF},
                      // A failed erase (the cell kept its value) stays so.
                      CutCase{"FailedEraseKeepsTheCell", ChangeKind::Erase, 0x12, 0x12, 500, 0x12},
                      // A rewrite past its erase half: programming from 0xFF, half done.
                      CutCase{"RewriteInItsProgramHalf", ChangeKind::Rewrite, 0x12, 0x00, 700, 0xF0}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST(PowerCut, AnEraseCutHalfWayLeavesSomeCellsBlankAndOthersNeitherOldNorBlank) {
    PendingChange change{ChangeKind::Erase, 0, std::vector<uint8_t>(4096, 0x00), 0, 1000};
    std::vector<uint8_t> cells(4096, 0xFF);
    applyPowerCut(change, cells, 500);
    size_t blank = 0, old = 0;
    for (uint8_t v : cells) {
        blank += v == 0xFF;
        old += v == 0x00;
    }
    EXPECT_GT(blank, 1500u);
    EXPECT_LT(blank, 2600u);
    EXPECT_LT(old, 100u);  // most unerased cells already have bits at 1
    std::vector<uint8_t> again(4096, 0xFF);
    applyPowerCut(change, again, 500);
    EXPECT_EQ(cells, again);  // the same cut, the same cells
}

class MachinePowerCut : public ::testing::Test {
protected:
    std::unique_ptr<Machine> build(const std::string& cut) {
        return Machine::fromToml("[[drive]]\nposition = 1\nflash = \"SST39SF010A\"\nflash_image = \"flash.bin\"\n" + cut,
                                 dir.path(), "machine.toml").value();
    }
    TempDir dir;
};

TEST_F(MachinePowerCut, TheChosenAccessNeverHappensAndTheMachineIsSavedAsItWas) {
    auto m = build("[power_cut]\nat_access = 4\n");
    m->portWriteByte(0x1F3, 0x5E);
    m->portWriteByte(0x1F7, 0x80);  // debug mode, flash window
    m->portReadByte(0x1F7);
    EXPECT_THROW(m->portWriteByte(0x1F7, 0x81), platform::PowerLost);
    EXPECT_TRUE(m->powerLost());
    EXPECT_EQ(3u, m->portAccesses());
    EXPECT_NE(readText(dir / "machine.toml.state").find("drive 1 ata\n"), std::string::npos);
    EXPECT_THROW(m->portReadByte(0x1F7), platform::PowerLost);
    EXPECT_THROW(m->delayMs(1), platform::PowerLost);
    EXPECT_TRUE(m->save());  // nothing more is written
    EXPECT_EQ(readBytes(dir / "flash.bin").size(), 0x20000u);
}

TEST_F(MachinePowerCut, ASaveAtTheCutThatFailsIsToldByTheNextSave) {
    auto m = build("[power_cut]\nat_access = 2\n");
    std::filesystem::remove(dir / "flash.bin");
    std::filesystem::create_directories(dir / "flash.bin" / "in");  // cannot be replaced
    m->portReadByte(0x1F7);
    EXPECT_THROW(m->portReadByte(0x1F7), platform::PowerLost);  // the power fails all the same
    EXPECT_TRUE(m->powerLost());
    const base::Status saved = m->save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.text().rfind("machine.toml: drive[1].flash_image: ", 0), 0u) << saved.text();
    EXPECT_FALSE(std::filesystem::exists(dir / "machine.toml.state"));  // nothing more was written
}

TEST_F(MachinePowerCut, ACutAtATimeComesInTheDelayThatReachesIt) {
    auto m = build("[power_cut]\nat_us = 1500\n");
    m->delayMs(1);
    EXPECT_THROW(m->delayMs(1), platform::PowerLost);
    EXPECT_EQ(1'500'000u, m->nowNs());
}

TEST_F(MachinePowerCut, BadKeysAreNamed) {
    auto errorOf = [&](const std::string& cut) {
        const auto result = Machine::fromToml("[[drive]]\nposition = 1\n" + cut, dir.path(), "machine.toml");
        return result ? "(no error)" : result.status().text();
    };
    EXPECT_EQ(errorOf("[power_cut]\nat_access = 0\n"),
              "machine.toml: power_cut.at_access: expected an integer from 1 to 1000000000000, got 0");
    EXPECT_EQ(errorOf("[power_cut]\nwhen = 3\n"), "machine.toml: power_cut.when: unknown key");
}

}  // namespace
}  // namespace veldrune::sim

// Chip and sector erase against the simulated chips: which bytes become 0xFF,
// the progress line, the failure paths and the sequences on the chip.
#include "flash/erase.h"

#include <gtest/gtest.h>

#include "base/error_code.h"
#include "support/flash_support.h"
#include "support/link_support.h"

namespace veldrune::flash {
namespace {

using link::test::Bench;
using link::test::BusCycle;
using link::test::machineToml;
using link::test::RecordingFlash;
using test::identified;

constexpr uint64_t MS = 1'000'000;
const std::string DONE = "\rErasing.....100%                                     ";

std::optional<FlashRange> banks(uint32_t firstBank, uint8_t count) {
    return namedBanks(true, firstBank * 0x10000, count);
}

// No banks named: the whole chip.
const std::optional<FlashRange> WHOLE_CHIP;

// Fills the flash with a pattern without 0xFF bytes and returns it.
std::vector<uint8_t> fillFlash(sim::FlashPart& part, uint8_t orMask = 0) {
    std::vector<uint8_t>& cells = part.cells();
    for (size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<uint8_t>(((i * 37 + (i >> 9)) % 0x7F) | orMask);
    return cells;
}

// The bytes that differ from `before`, as ranges [from, to) that became 0xFF.
std::vector<std::pair<uint32_t, uint32_t>> erasedRanges(const std::vector<uint8_t>& before,
                                                        const std::vector<uint8_t>& after) {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (uint32_t i = 0; i < after.size(); ++i) {
        if (after[i] == before[i]) continue;
        if (after[i] != 0xFF) return {{i, 0}};  // not an erase
        if (!ranges.empty() && ranges.back().second == i) ranges.back().second = i + 1;
        else ranges.emplace_back(i, i + 1);
    }
    return ranges;
}

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(EraseFlash, OnlyJedecChipsAreErasedHere) {
    for (auto [chip, algorithm] : {std::pair{"W29C040", WRT_ATMEL}, std::pair{"SST25VF040", WRT_SERIAL}}) {
        SCOPED_TRACE(chip);
        Bench bench(machineToml(1, "ide", chip));
        bench.openFlashWindow();
        FlashState flash = identified(chip, algorithm);
        EXPECT_TRUE(eraseFlash(bench.link, flash, banks(0, 1)));
        EXPECT_EQ(bench.machine().console(), "\nErasing.....00%");
        EXPECT_EQ(bench.trace().size(), 0u);
    }
}

TEST(EraseFlash, ChipModeErasesEverything) {
    struct Case {
        const char* chip;
        bool bankGiven;
    };
    // Am29LV008BB (0x3701) is on the chip-erase list: /A does not matter.
    for (const Case& c : {Case{"SST39SF040", false}, Case{"Am29LV008BB", true}}) {
        SCOPED_TRACE(c.chip);
        // Long enough for the read-back of the whole chip after the erase.
        Bench bench(machineToml(1, "ide", c.chip, "", "chip_erase_us = 1000000\n", 60000));
        bench.openFlashWindow();
        fillFlash(bench.drive().flash());
        FlashState flash = identified(c.chip, WRT_JEDEC);
        const std::optional<FlashRange> s = c.bankGiven ? banks(2, 1) : WHOLE_CHIP;
        ASSERT_TRUE(eraseFlash(bench.link, flash, s));
        EXPECT_EQ(bench.machine().console(), "\nErasing.....00%\b\b\bChip Erase..." + DONE);
        const std::vector<uint8_t>& cells = bench.drive().flash().cells();
        EXPECT_EQ(std::count(cells.begin(), cells.end(), 0xFF), static_cast<long>(cells.size()));
    }
}

struct SectorCase {
    const char* name;
    const char* chip;
    const char* dialect;
    uint32_t sectorSize;
    uint32_t firstBank;
    uint8_t count;
    const char* progress;
};

class SectorMode : public ::testing::TestWithParam<SectorCase> {};

TEST_P(SectorMode, ErasesExactlyTheBanksOfTheRun) {
    const SectorCase& c = GetParam();
    const uint8_t sata = c.dialect[0] == 's';
    // Sector erases of 100 ms keep a run within the bench's five virtual seconds.
    Bench bench(machineToml(1, c.dialect, c.chip, "", "sector_erase_us = 100000\n"), 1, sata);
    bench.openFlashWindow();
    const std::vector<uint8_t> before = fillFlash(bench.drive().flash());
    FlashState flash = identified(c.chip, WRT_JEDEC, 128, c.sectorSize);
    // The boot-block parts answer the alternate command addresses only.
    flash.alternateAddressSet = bench.drive().flash().model().decoding == sim::Decoding::MaskAAA;
    ASSERT_TRUE(eraseFlash(bench.link, flash, banks(c.firstBank, c.count)));
    EXPECT_EQ(bench.machine().console(), std::string("\nErasing.....00%") + c.progress + DONE);
    const uint32_t from = c.firstBank * 0x10000;
    EXPECT_EQ(erasedRanges(before, bench.drive().flash().cells()), (Ranges{{from, from + c.count * 0x10000u}}));
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, SectorMode,
    ::testing::Values(
        SectorCase{"TwoBanksOf64KSectors", "Am29F040B", "ide", 0x10000, 2, 2, "\b\b\b00%\b\b\b50%"},
        SectorCase{"AcrossThe128KBoundary", "MX29F040", "sata", 0x10000, 1, 2, "\b\b\b00%\b\b\b50%"},
        SectorCase{"SixteenSmallSectors", "SST39SF040", "ide", 0x1000, 5, 1,
                   "\b\b\b00%\b\b\b06%\b\b\b12%\b\b\b18%\b\b\b25%\b\b\b31%\b\b\b37%\b\b\b43%\b\b\b50%\b\b\b56%"
                   "\b\b\b62%\b\b\b68%\b\b\b75%\b\b\b81%\b\b\b87%\b\b\b93%"},
        SectorCase{"BlocksErasedWith50", "SST39VF080", "ide", 0x10000, 15, 1, "\b\b\b00%"},
        // The row says 64 KB sectors; the smaller boot sectors are found by the blank check.
        SectorCase{"BottomBootBlock", "MBM29LV800BA", "ide", 0x10000, 0, 2, "\b\b\b00%\b\b\b50%"},
        SectorCase{"TopBootBlock", "EN29F002T", "sata", 0x10000, 3, 1, "\b\b\b00%"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EraseSequence, SectorModeThenTheBlankCheckOfTheRange) {
    // Banks 1 and 2 of an Am29F040B (manufacturer 0x01: one extra poll read at 0).
    // 20 ms sectors: each poll sees its erase end, so no sequence is re-issued.
    Bench bench(machineToml(1, "ide", "Am29F040B", "", "sector_erase_us = 20000\n"));
    RecordingFlash& chip = bench.recordFlash();
    bench.openFlashWindow();
    FlashState flash = identified("Am29F040B", WRT_JEDEC);
    ASSERT_TRUE(eraseFlash(bench.link, flash, banks(1, 2)));

    // On the chip: two sector sequences (the unlock cycles in the bank that
    // the features register selects), each polled at its address and checked
    // there; then every byte of the range read once, in order.
    std::vector<BusCycle> writes;
    std::vector<uint32_t> reads;
    for (const BusCycle& c : chip.cycles) {
        if (c.write) writes.push_back(c);
        else reads.push_back(c.address);
    }
    std::vector<BusCycle> expected;
    for (uint32_t sector : {0x10000u, 0x20000u}) {
        const uint32_t bank = sector & 0xE0000;
        for (auto [address, value] : {std::pair{0x5555u, 0xAA}, {0x2AAAu, 0x55}, {0x5555u, 0x80},
                                      {0x5555u, 0xAA}, {0x2AAAu, 0x55}})
            expected.push_back(link::test::writeCycle(bank | address, static_cast<uint8_t>(value)));
        expected.push_back(link::test::writeCycle(sector, 0x30));
    }
    EXPECT_TRUE(link::test::cyclesAre(writes, expected));
    ASSERT_GT(reads.size(), 0x20000u);
    const size_t checkStart = reads.size() - 0x20000;
    for (uint32_t i = 0; i < 0x20000; ++i) ASSERT_EQ(reads[checkStart + i], 0x10000 + i) << i;
    size_t atSecond = 0;
    for (size_t i = 0; i < checkStart; ++i) {
        const uint32_t a = reads[i];
        EXPECT_TRUE(a == 0x10000 || a == 0x20000 || a == 0) << std::hex << a;
        atSecond += a == 0x20000;
    }
    EXPECT_GE(atSecond, 3u) << "the first poll read, its partner and the check";

    // In the registers: the select byte and bits 17-19 once per sector, then
    // once per 256-byte block of the check (the trace keeps only the start).
    std::vector<std::pair<int, uint8_t>> window;
    for (const auto& w : test::writesSince(bench.trace(), 0, 0x1F0))
        if (w.first == 1 || w.first == 6) window.push_back(w);
    ASSERT_GE(window.size(), 6u);
    window.resize(6);
    EXPECT_TRUE(test::sameWrites(window, test::Writes()(6, 0xA0)(1, 0)(6, 0xA0)(1, 1)(6, 0xA0)(1, 0).list));
}

TEST(EraseSequence, ChipModeCommandsAndTheSpinner) {
    // MBM29LV800BA (0x5B04) through the alternate set shows the spinner while
    // bit 7 reads 0; the figure changes at 768, 1536 and 2048 reads.
    Bench bench(machineToml(1, "ide", "MBM29LV800BA", "", "chip_erase_us = 100000\n", 60000));
    RecordingFlash& chip = bench.recordFlash();
    bench.openFlashWindow();
    FlashState flash = identified("MBM29LV800BA", WRT_JEDEC);
    flash.alternateAddressSet = true;
    ASSERT_TRUE(eraseFlash(bench.link, flash, WHOLE_CHIP));
    std::vector<BusCycle> writes;
    for (const BusCycle& c : chip.cycles)
        if (c.write) writes.push_back(c);
    std::vector<BusCycle> expected = link::test::commandCycles(0x80, true);
    for (const BusCycle& c : link::test::commandCycles(0x10, true)) expected.push_back(c);
    EXPECT_TRUE(link::test::cyclesAre(writes, expected));
    const std::string& console = bench.machine().console();
    ASSERT_EQ(console.rfind("\nErasing.....00%\b\b\bChip Erase...\b\b\b(-)\b\b\b(\\)\b\b\b(/)\b\b\b(-)", 0), 0u)
        << console;
    EXPECT_EQ(console.substr(console.size() - DONE.size()), DONE);
}

TEST(EraseFlash, ARangeThatStaysProgrammedFails) {
    // Every byte has bit 7 set, so the check of each sector's first byte
    // passes; the blank check sees what the erase left.
    struct Case {
        int64_t eraseFails;
        bool result;
    };
    for (const Case& c : {Case{1, true}, Case{sim::FlashFaults::ALWAYS, false}}) {
        SCOPED_TRACE(c.eraseFails);
        Bench bench(machineToml(1, "ide", "SST39SF040"));
        sim::FlashFaults faults;
        faults.eraseFails = c.eraseFails;
        bench.drive().flash().setFaults(faults);
        bench.openFlashWindow();
        const std::vector<uint8_t> before = fillFlash(bench.drive().flash(), 0x80);
        FlashState flash = identified("SST39SF040", WRT_JEDEC, 128, 0x1000);
        EXPECT_EQ(eraseFlash(bench.link, flash, banks(1, 1)), c.result);
        if (c.result) {
            EXPECT_EQ(erasedRanges(before, bench.drive().flash().cells()), (Ranges{{0x10000, 0x20000}}));
        } else {
            EXPECT_EQ(bench.machine().console().find("100%"), std::string::npos);
        }
    }
}

TEST(EraseFlash, AnEraseThatNeverTakesEndsAfterElevenIssues) {
    struct Case {
        bool bankGiven;
        const char* console;
    };
    for (const Case& c : {Case{true, "\nErasing.....00%\b\b\b00%"},
                          Case{false, "\nErasing.....00%\b\b\bChip Erase...\b\b\bFailed!\n"}}) {
        SCOPED_TRACE(c.bankGiven);
        Bench bench(machineToml(1, "sata", "SST39SF040", "[drive.faults]\nerase_fails = \"always\"\n"), 1, 1);
        RecordingFlash& chip = bench.recordFlash([&] {
            auto part = sim::makeFlashPart(bench.drive().flash().model());
            part->setFaults(bench.drive().flash().faults());
            return part;
        }());
        bench.openFlashWindow();
        fillFlash(bench.drive().flash(), 0);
        std::fill_n(bench.drive().flash().cells().begin(), 0x20000, uint8_t{0x00});
        FlashState flash = identified("SST39SF040", WRT_JEDEC, 128, 0x1000);
        const std::optional<FlashRange> s = c.bankGiven ? banks(1, 1) : WHOLE_CHIP;
        EXPECT_FALSE(eraseFlash(bench.link, flash, s));
        EXPECT_EQ(bench.machine().console(), c.console);
        size_t issues = 0;
        for (const BusCycle& cycle : chip.cycles)
            issues += cycle.write && (cycle.value == 0x30 || cycle.value == 0x10);
        EXPECT_EQ(issues, 11u);
    }
}

TEST(EraseFlash, AChipThatNeverLeavesBusyEndsWithTheWaitBudget) {
    Bench bench(machineToml(1, "sata", "SST39SF040", "[drive.faults]\nbusy_forever = true\n"), 1, 1);
    bench.openFlashWindow();
    FlashState flash = identified("SST39SF040", WRT_JEDEC);
    bench.machine().keyboard().setWatchdogMs(0);
    EXPECT_FALSE(eraseFlash(bench.link, flash, WHOLE_CHIP));
    // 200 waits of 100 ms, then ten more issues that each fail their first poll.
    EXPECT_GE(bench.machine().nowNs(), 20000 * MS);
    EXPECT_EQ(bench.machine().console(), "\nErasing.....00%\b\b\bChip Erase...");
}

TEST(EraseFlash, EscEndsTheChipEraseWait) {
    Bench bench(machineToml(1, "sata", "SST39SF040", "[drive.faults]\nbusy_forever = true\n"), 1, 1);
    bench.openFlashWindow();
    bench.machine().scheduleKey(1000, 27);
    FlashState flash = identified("SST39SF040", WRT_JEDEC);
    try {
        eraseFlash(bench.link, flash, WHOLE_CHIP);
        ADD_FAILURE() << "the erase returned";
    } catch (const base::FatalError& error) {
        EXPECT_EQ(error.code, base::ERR_USER_BREAK);
    }
    EXPECT_LT(bench.machine().nowNs(), 2000 * MS);
}

TEST(EraseFlash, AnEmptyRangeOrNoSectorSizeIsRefusedWithoutAnAccess) {
    Bench bench(machineToml(1, "ide", "SST39SF040"));
    bench.openFlashWindow();
    FlashState flash = identified("SST39SF040", WRT_JEDEC, 128, 0x1000);
    EXPECT_FALSE(eraseFlash(bench.link, flash, banks(1, 0)));
    flash.type.sectorSize = 0;
    EXPECT_FALSE(eraseFlash(bench.link, flash, banks(1, 1)));
    EXPECT_EQ(bench.trace().size(), 0u);
}

}  // namespace
}  // namespace veldrune::flash

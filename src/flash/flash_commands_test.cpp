// JEDEC command sequences and the toggle-bit poll, seen as the bus cycles
// that reach the chip.
#include "flash/flash_commands.h"

#include <gtest/gtest.h>

#include <map>

#include "support/link_support.h"
#include "support/sim_support.h"

namespace veldrune::flash {
namespace {

using link::test::Bench;
using link::test::BusCycle;
using link::test::commandCycles;
using link::test::cyclesAre;
using link::test::machineToml;
using link::test::readCycle;
using link::test::writeCycle;
using sim::testing::MemoryFlash;

// A size of 0x100000 gives a cell to each 20-bit address, so the read at 0x70000 and the cycles
// moved by the features register both stay inside the part.
std::unique_ptr<sim::FlashPart> memory() { return std::make_unique<MemoryFlash>(0x100000); }

// The dialect and sataStyle columns go together in each row: the first sets up the simulated
// drive, the second tells the link how to address it.
TEST(SendFlashCommand, ThreeCyclesOfTheAddressSetInForceAllInBankZero) {
    struct Case {
        const char* dialect;
        uint8_t sataStyle;
        bool alternate;
        uint8_t features;  // what the features register holds (IDE style: address bits 17-19)
        uint32_t bank;     // where the cycles land
    };
    const Case cases[] = {
        {"sata", 1, false, 0, 0},
        {"sata", 1, true, 0, 0},
        {"ide", 0, false, 0, 0},
        {"ide", 0, true, 0, 0},
        {"ide", 0, false, 2, 0x40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.dialect << " alternate " << c.alternate << " features "
                                          << int{c.features});
        Bench bench(machineToml(1, c.dialect, "SST39SF040"), 1, c.sataStyle);
        link::test::RecordingFlash& chip = bench.recordFlash(memory());
        bench.openFlashWindow();
        // In IDE style this register supplies address bits 17-19, so the value 2 stands for 2 <<
        // 17 = 0x40000, the bank of the last row. The command is expected to use the register as
        // it finds it.
        bench.link.out(link::REG_FEATURES, c.features);
        // A byte access in bank 7 first: the command must not inherit its bank.
        bench.link.readFlashByte(0x70000);
        // Drops the cycle of the read in bank 7, which would otherwise head the compared list.
        chip.cycles.clear();
        FlashState flash;
        flash.alternateAddressSet = c.alternate;
        sendFlashCommand(bench.link, flash, FLASH_ID_MODE);
        std::vector<BusCycle> expected = commandCycles(0x90, c.alternate);
        for (BusCycle& e : expected) e.address |= c.bank;
        EXPECT_TRUE(cyclesAre(chip.cycles, expected));
    }
}

// The address set in force moves the two unlock cycles and leaves the third alone: it goes to the
// given address in both halves of the test.
TEST(SendFlashCommand, AtAnAddressWritesTheUnlockCyclesThenTheDataThere) {
    Bench bench(machineToml(2, "sata", "SST39SF040"), 2, 1);
    link::test::RecordingFlash& chip = bench.recordFlash(memory());
    bench.openFlashWindow();
    FlashState flash;
    sendFlashCommandAt(bench.link, flash, 0x30000, 0x30);
    EXPECT_TRUE(cyclesAre(chip.cycles, {writeCycle(0x5555, 0xAA), writeCycle(0x2AAA, 0x55), writeCycle(0x30000, 0x30)}));
    // The third cycle goes to bank 3 through the select byte.
    size_t selects = 0;
    for (const sim::TraceEntry& e : bench.trace()) {
        // 0xB0 is the select byte for bank 0, where the unlock cycles lie. The address 0x30000 is
        // in bank 0x30000 >> 16 = 3, which turns the byte into 0xB3.
        if (e.out && e.port == 0x1F6 && e.value != 0xB0) {
            EXPECT_EQ(e.value, 0xB3);
            ++selects;
        }
    }
    EXPECT_EQ(selects, 1u);

    chip.cycles.clear();
    flash.alternateAddressSet = true;
    sendFlashCommandAt(bench.link, flash, 0x5000, 0x50);
    EXPECT_TRUE(cyclesAre(chip.cycles, {writeCycle(0xAAAA, 0xAA), writeCycle(0x5555, 0x55), writeCycle(0x5000, 0x50)}));
}

// The extra read at 0 takes part in the comparison. With 0x40 at A and 0x00 at address 0, the
// reads give 40, 00, 40, 40: the third differs from the second in bit 6, and the fourth ends the
// poll. The last two rows share a manufacturer with different results, so the device code counts
// too.
TEST(WaitFlashReady, ReadsTheAddressUntilBit6AgreesWithAnExtraReadAtZeroForSomeChips) {
    constexpr uint32_t A = 0x12345;
    struct Case {
        uint8_t manufacturer;
        uint8_t device;
        uint8_t cellZero;
        std::vector<uint32_t> reads;
    };
    const Case cases[] = {
        {0xBF, 0xB7, 0x00, {A, A}},        // not busy: two reads agree
        {0x00, 0x00, 0x00, {A, A}},        // before identification
        {0x01, 0xA4, 0x40, {A, 0, A}},     // the byte at 0 agrees with A
        {0x01, 0xA4, 0x00, {A, 0, A, A}},  // it does not: one more read at A
        {0x37, 0x34, 0x00, {A, 0, A, A}},
        {0x37, 0xB5, 0x00, {A, 0, A, A}},
        {0x37, 0x86, 0x00, {A, A}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << int{c.manufacturer} << " " << int{c.device});
        Bench bench(machineToml(1, "sata", "SST39SF040"), 1, 1);
        MemoryFlash& chip = sim::testing::useMemoryFlash(bench.machine(), 1);
        // Bit 6 is set at A, so cellZero alone decides whether the read at 0 agrees with it.
        chip.cells()[A] = 0x40;
        chip.cells()[0] = c.cellZero;
        bench.openFlashWindow();
        FlashState flash;
        flash.type.manufacturerCode = c.manufacturer;
        flash.type.deviceCode = c.device;
        // The quirks are derived from the same codes, as identification does when it takes a row.
        flash.quirks = chipQuirks(c.manufacturer, c.device);
        EXPECT_TRUE(waitFlashReady(bench.link, flash, A));
        EXPECT_EQ(chip.reads, c.reads);
    }
}

// A part whose DQ6 toggles on every read, as if its operation never ended.
class ToggleForever : public sim::FlashPart {
public:
    ToggleForever() {
        model_.name = "toggle";
        model_.size = 0x100000;
        cells_.assign(model_.size, 0xFF);
    }
    const sim::ChipModel& model() const override { return model_; }
    // One toggle serves every address, so any two successive reads differ in bit 6 (0x40, 0x00,
    // 0x40 and so on), even when the reads at 0 and at the polled address are mixed.
    uint8_t read(uint32_t address, uint64_t) override {
        ++reads[address];
        toggle_ = !toggle_;
        return toggle_ ? 0x40 : 0x00;
    }
    void write(uint32_t, uint8_t, uint64_t) override {}
    bool busy(uint64_t) const override { return true; }
    std::vector<uint8_t>& cells() override { return cells_; }

    std::map<uint32_t, int> reads;

private:
    sim::ChipModel model_;
    std::vector<uint8_t> cells_;
    bool toggle_ = false;
};

// Run for a manufacturer without the extra read at 0 and for one with it, since that read must not
// use up one of the comparisons.
TEST(WaitFlashReady, GivesUpAfter65530Comparisons) {
    for (uint8_t manufacturer : {0xBF, 0x01}) {
        SCOPED_TRACE(int{manufacturer});
        Bench bench(machineToml(1, "ide", "SST39SF040", "latency_ns = 0\n"));
        auto part = std::make_unique<ToggleForever>();
        // The reference is taken before the pointer is moved into the drive, because part is null
        // afterwards.
        ToggleForever& chip = *part;
        bench.drive().replaceFlash(std::move(part));
        bench.machine().trace().setLimit(0);
        bench.openFlashWindow();
        FlashState flash;
        flash.type.manufacturerCode = manufacturer;
        flash.quirks = chipQuirks(manufacturer, 0x00);
        EXPECT_FALSE(waitFlashReady(bench.link, flash, 0x4000));
        // The first read has nothing to be compared with, so 65530 comparisons need 65531 reads of
        // the address. The extra read at 0 is counted under its own key.
        std::map<uint32_t, int> expected{{0x4000, 65531}};
        if (manufacturer == 0x01) expected[0] = 1;
        EXPECT_EQ(chip.reads, expected);
    }
}

TEST(WaitFlashReady, OnARealChipReturnsOnlyOnceTheSectorEraseHasEnded) {
    Bench bench(machineToml(1, "ide", "SST39SF040"));
    sim::FlashPart& chip = bench.drive().flash();
    const sim::ChipModel& model = chip.model();
    // Zeroes fill the sector from 0x13000 up to 0x13FFF, so the 0xFF read from its last byte at
    // the end can only come from the erase.
    std::fill_n(chip.cells().begin() + 0x13000, 0x1000, uint8_t{0x00});
    bench.openFlashWindow();
    FlashState flash;
    // A sector erase takes six cycles: the setup command, then two more unlock cycles and 0x30 at
    // the sector's address.
    sendFlashCommand(bench.link, flash, FLASH_ERASE_SETUP);
    sendFlashCommandAt(bench.link, flash, 0x13000, 0x30);
    const uint64_t started = bench.machine().nowNs();
    // Without a running erase the poll would return at once and prove nothing.
    ASSERT_TRUE(chip.busy(started));
    EXPECT_TRUE(waitFlashReady(bench.link, flash, 0x13000));
    const uint64_t ended = bench.machine().nowNs();
    EXPECT_FALSE(chip.busy(ended));
    // The model gives microseconds and the clock nanoseconds. The lower bound allows 20
    // microseconds because the erase had already begun when started was read.
    EXPECT_GE(ended - started, uint64_t{model.sectorEraseUs} * 1000 - 20'000);
    EXPECT_LT(ended - started, uint64_t{model.sectorEraseUs} * 1000 + 200'000) << "stops soon after the end";
    EXPECT_EQ(bench.link.readFlashByte(0x13FFF), 0xFF);
}

}  // namespace
}  // namespace veldrune::flash

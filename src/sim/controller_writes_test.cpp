// The controller's own write paths: serial-flash sector erase and program
// steps from its buffer, and the auto page write (0x82) into a page-write chip.
#include <gtest/gtest.h>

#include "sim/machine.h"
#include "support/sim_support.h"
#include "support/temp_dir.h"

namespace veldrune::sim {
namespace {

using testing::Tool;
using veldrune::testing::TempDir;

constexpr uint64_t MS = 1'000'000;

class ControllerWrites : public ::testing::Test {
protected:
    std::unique_ptr<Machine> build(const std::string& drive) {
        return Machine::fromToml("[[drive]]\nposition = 1\n" + drive, dir_.path(), "machine.toml").value();
    }
    // Polls +2 until the bits clear; returns the passes that found them set.
    static int waitControl(Tool& t, uint8_t mask) {
        int passes = 0;
        while (t.in(2) & mask) {
            t.out(6, 0xA0);
            ++passes;
        }
        return passes;
    }
    static void address(Tool& t, uint8_t features, uint16_t low) {
        t.out(1, features);
        t.out(5, static_cast<uint8_t>(low >> 8));
        t.out(4, static_cast<uint8_t>(low));
    }
    TempDir dir_;
};

TEST_F(ControllerWrites, SerialSectorEraseFollowsOnlyASetUpCode) {
    auto m = build("flash = \"SST25VF040\"\n");
    std::vector<uint8_t>& cells = m->drive(1)->flash().cells();
    std::fill(cells.begin(), cells.end(), uint8_t{0x00});
    Tool t{*m};
    t.enter(0x5E);
    // Straight after the entry, after a block read, and after a program step a
    // lone 0x08 (as a release writes it) erases nothing.
    address(t, 0x01, 0x1000);
    t.out(2, 0x08);
    address(t, 0x01, 0x1000);
    t.out(2, 0x01);
    waitControl(t, 0x01);
    t.out(2, 0x08);
    EXPECT_EQ(t.in(2) & 0x08, 0);
    EXPECT_EQ(std::count(cells.begin(), cells.end(), 0xFF), 0);
    // After the set-up codes: the 4 KB sector that holds the address, busy in bit 3.
    t.out(2, 0x00);
    t.out(2, 0x10);
    address(t, 0x01, 0x1234);
    t.out(2, 0x08);
    EXPECT_EQ(t.in(2), 0x08);
    EXPECT_GT(waitControl(t, 0x08), 0);
    EXPECT_EQ(std::count(cells.begin(), cells.end(), 0xFF), 0x1000);
    EXPECT_EQ(cells[0x11000], 0xFF);
    EXPECT_EQ(cells[0x11FFF], 0xFF);
    EXPECT_EQ(cells[0x12000], 0x00);
}

TEST_F(ControllerWrites, SerialProgramStepTakesItsBytesFromTheBuffer) {
    auto m = build("flash = \"M25P40\"\n");
    std::vector<uint8_t>& cells = m->drive(1)->flash().cells();
    Tool t{*m};
    t.enter(0x5E);
    t.out(5, 0);
    t.out(4, 0);
    for (uint32_t j = 0; j < 2048; ++j) t.out(3, static_cast<uint8_t>(j * 7 + 1));
    // The step at 0x52300 (features 0x90 | 5): buffer offset 0x300..0x3FF.
    address(t, 0x95, 0x2300);
    t.out(2, 0x02);
    EXPECT_EQ(t.in(2), 0x02);
    const uint64_t started = m->nowNs();
    waitControl(t, 0x02);
    EXPECT_GE(m->nowNs() - started, 1 * MS) << "the part's page program time";
    for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(cells[0x52300 + i], static_cast<uint8_t>((0x300 + i) * 7 + 1)) << i;
    EXPECT_EQ(cells[0x522FF], 0xFF);
    EXPECT_EQ(cells[0x52400], 0xFF);
    // Programming turns bits from 1 to 0 only.
    t.out(5, 0x03);
    t.out(4, 0x00);
    for (uint32_t j = 0; j < 256; ++j) t.out(3, 0xF0);
    address(t, 0x95, 0x2300);
    t.out(2, 0x02);
    waitControl(t, 0x02);
    EXPECT_EQ(cells[0x52300], static_cast<uint8_t>((0x300 * 7 + 1) & 0xF0));
}

TEST_F(ControllerWrites, AutoPageWriteRaisesDrqTakesThePageAndPushesIt) {
    auto m = build("flash = \"W29C020\"\n");
    Tool t{*m};
    t.enter(0x5E);
    // A read at 0x25555 leaves bits 17-19 in the controller's address.
    t.ideRead(0x25555);
    for (auto [a, v] : {std::pair{0x5555u, 0xAA}, {0x2AAAu, 0x55}, {0x5555u, 0xA0}}) t.ideWrite(0x20000 | a, v);
    t.out(1, 0x7F);
    t.out(2, 0x15);
    t.out(5, 0x01);
    t.out(4, 0x80);
    t.out(7, 0x82);
    EXPECT_EQ(t.in(7), 0x78) << "data request";
    for (uint32_t i = 0; i < 128; ++i) t.out(0, static_cast<uint8_t>(0x40 + i));
    EXPECT_EQ(t.in(7), 0xD0) << "busy while the page goes into the chip";
    m->delayMs(1);
    EXPECT_EQ(t.in(7), 0x70);
    m->delayMs(11);
    const std::vector<uint8_t>& cells = m->drive(1)->flash().cells();
    for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(cells[0x20180 + i], static_cast<uint8_t>(0x40 + i)) << i;
    EXPECT_EQ(t.ideRead(0x201FF), 0xBF);
}

TEST_F(ControllerWrites, AutoPageWriteIsIgnoredWithoutDrqOrInTheSataDialect) {
    for (const char* drive : {"flash = \"W29C020\"\n[drive.faults]\nno_drq = true\n",
                              "flash = \"W29C020\"\ndialect = \"sata\"\n"}) {
        SCOPED_TRACE(drive);
        auto m = build(drive);
        Tool t{*m};
        t.enter(0x5E);
        t.out(1, 0x7F);
        t.out(2, 0x15);
        t.out(5, 0x01);
        t.out(4, 0x80);
        t.out(7, 0x82);
        m->delayMs(1);
        EXPECT_EQ(t.in(7), 0x70);
        t.out(0, 0x12);
        m->delayMs(20);
        EXPECT_EQ(m->drive(1)->flash().cells()[0x180], 0xFF);
    }
}

}  // namespace
}  // namespace veldrune::sim

// The simulated channels and the optical drive's controller, driven through
// the machine's ports as the tool drives them.
#include "sim/optical_drive.h"

#include <gtest/gtest.h>

#include "sim/machine.h"
#include "support/sim_support.h"
#include "support/temp_dir.h"

namespace veldrune::sim {
namespace {

using testing::MemoryFlash;
using testing::Tool;
using testing::useMemoryFlash;

// Fixture for tests that describe a machine in TOML and then work its ports. GoogleTest makes a
// new fixture object for each test, so neither the directory nor a machine is shared between
// tests.
class DriveTest : public ::testing::Test {
protected:
    std::unique_ptr<Machine> build(const std::string& toml) {
        return Machine::fromToml(toml, dir.path(), "machine.toml").value();
    }
    // Being a fixture member, it outlasts the machines held in test bodies and in SerialTest,
    // which are destroyed first.
    veldrune::testing::TempDir dir;
};

// --- the ATA side: what the probe sees ---

TEST_F(DriveTest, EmptyPositionsFloatOnEveryRegisterAndUnclaimedPortsReadFF) {
    // The first channel has a master only, so its slave position is empty. The second channel has
    // no device at all and sets its own floating value, which tells the configured 0xFF from the
    // 0x7F seen on the first.
    auto m = build(R"(
        [[drive]]
        position = 1
        [[channel]]
        base = 0x170
        floating = 0xFF
    )");
    Tool slave{*m, 0x1F0, 0xB0};
    slave.out(6, 0xB0);
    for (int reg = 0; reg < 8; ++reg) EXPECT_EQ(slave.in(reg), 0x7F) << "register +" << reg;
    Tool secondary{*m, 0x170, 0xA0};
    secondary.out(6, 0xA0);
    for (int reg = 0; reg < 8; ++reg) EXPECT_EQ(secondary.in(reg), 0xFF) << "register +" << reg;
    EXPECT_EQ(m->portReadByte(0x3F6), 0xFF);
    // A word read of the empty channel shows the floating value in both bytes.
    EXPECT_EQ(m->portReadWord(0x170), 0xFFFF);
    EXPECT_EQ(m->portReadWord(0xD004), 0xFFFF);
}

// The device register must read back whole, not just its select bit, while status and error are
// 0x00 and the cylinder registers hold the power-on signature.
TEST_F(DriveTest, DriveEchoesDeviceRegisterAndShowsAtapiSignature) {
    auto m = build("[[drive]]\nposition = 2\n");
    Tool t{*m, 0x1F0, 0xB0};
    t.out(6, 0xB0);
    EXPECT_EQ(t.in(6), 0xB0);
    EXPECT_EQ(t.in(7), 0x00);
    EXPECT_EQ(t.in(4), 0x14);
    EXPECT_EQ(t.in(5), 0xEB);
    EXPECT_EQ(t.in(1), 0x00);
    t.out(6, 0xB5);  // the low bits echo too
    EXPECT_EQ(t.in(6), 0xB5);
    // Selecting the empty master: the floating bus answers, the drive keeps its value.
    t.out(6, 0xA0);
    EXPECT_EQ(t.in(6), 0x7F);
    // Asked directly, past the bus, the slave holds 0xA0 and no longer 0xB5: a device register
    // write reaches it even when that write selects the other position.
    EXPECT_EQ(m->drive(2)->readRegister(6), 0xA0);
}

TEST_F(DriveTest, DeviceResetKeepsSignatureAndSetsDiagnosticCode) {
    auto m = build("[[drive]]\nposition = 1\n");
    Tool t{*m};
    t.out(6, 0xA0);
    // Without this write the signature check below would pass even if the reset did not reload the
    // cylinder registers.
    t.out(4, 0x12);  // a stray write to the cylinder registers
    t.out(7, 0x08);
    m->delayMs(100);
    EXPECT_EQ(t.in(7), 0x00);
    EXPECT_EQ(t.in(1), 0x01);  // ERR clear in status, ABRT clear in error
    EXPECT_EQ(t.in(4), 0x14);
    EXPECT_EQ(t.in(5), 0xEB);
}

// A disk, unlike the optical drive, refuses DEVICE RESET: ERR is bit 0 of the status and ABRT is
// bit 2 of the error register. drive() gives null for the position because it holds no optical
// drive.
TEST_F(DriveTest, AtaDiskAbortsDeviceReset) {
    auto m = build("[[disk]]\nposition = 3\n");
    Tool t{*m, 0x170, 0xA0};
    t.out(6, 0xA0);
    EXPECT_EQ(t.in(6), 0xA0);
    t.out(7, 0x08);
    EXPECT_EQ(t.in(7) & 0x01, 0x01);
    EXPECT_EQ(t.in(1) & 0x04, 0x04);
    EXPECT_EQ(m->drive(3), nullptr);
}

// Key and command go out while the slave is selected. If the master saw them too, it would enter
// debug mode and its status would read 0x70 and not 0x00.
TEST_F(DriveTest, WritesReachOnlyTheSelectedDevice) {
    auto m = build("[[drive]]\nposition = 1\n[[drive]]\nposition = 2\n");
    Tool t{*m};
    t.out(6, 0xB0);
    t.out(3, 0x5E);
    t.out(7, 0x80);  // only the slave enters
    EXPECT_FALSE(m->drive(1)->inDebugMode());
    EXPECT_TRUE(m->drive(2)->inDebugMode());
    t.out(6, 0xA0);
    EXPECT_EQ(t.in(7), 0x00);
    t.out(6, 0xB0);
    EXPECT_EQ(t.in(7), 0x70);
}

// --- debug mode entry and release ---

TEST_F(DriveTest, EntryKeysChooseTheWindow) {
    struct Case {
        uint8_t key;
        DebugWindow window;
        uint8_t status;
    };
    // The last two keys are refused: 0x00, and 0x5F, one above the flash key, which shows that the
    // whole byte is compared. Their expected status 0x00 is that of the ATA state.
    for (const Case& c : {Case{0x5E, DebugWindow::Flash, 0x70}, Case{0x7E, DebugWindow::Dsp, 0x70},
                          Case{0x00, DebugWindow::None, 0x00}, Case{0x5F, DebugWindow::None, 0x00}}) {
        // A new machine for each key, since a drive already in a window would ignore the next
        // 0x80.
        auto m = build("[[drive]]\nposition = 1\n");
        Tool t{*m};
        t.enter(c.key);
        EXPECT_EQ(m->drive(1)->window(), c.window) << "key " << int(c.key);
        EXPECT_EQ(t.in(7), c.status) << "key " << int(c.key);
    }
}

TEST_F(DriveTest, ReleaseLeavesAnyWindowAndIsHarmlessOutside) {
    auto m = build("[[drive]]\nposition = 1\n");
    Tool t{*m};
    t.leave();  // in the ATA state: nothing happens
    EXPECT_EQ(t.in(7), 0x00);
    EXPECT_EQ(t.in(4), 0x14);
    for (uint8_t key : {0x5E, 0x7E}) {
        t.enter(key);
        ASSERT_TRUE(m->drive(1)->inDebugMode());
        // Overwrites the signature so that the check after leaving proves it was loaded again.
        t.out(4, 0x33);
        t.leave();
        EXPECT_FALSE(m->drive(1)->inDebugMode());
        EXPECT_EQ(t.in(7), 0x00);
        EXPECT_EQ(t.in(4), 0x14);
        EXPECT_EQ(t.in(5), 0xEB);
    }
}

// By default the code is swallowed and the window stays open; with the option set, the same code
// drops the drive back to the ATA state.
TEST_F(DriveTest, DeviceResetInDebugModeOnlyLeavesWhenConfigured) {
    for (bool leaves : {false, true}) {
        auto m = build(std::string("[[drive]]\nposition = 1\nreset_leaves_debug = ") + (leaves ? "true" : "false"));
        Tool t{*m};
        t.enter(0x7E);
        t.out(7, 0x08);
        EXPECT_EQ(m->drive(1)->inDebugMode(), !leaves);
    }
}

TEST_F(DriveTest, DspEntryAnswersWithTheConfiguredStatus) {
    for (int status : {0x70, 0x73, 0x50}) {
        auto m = build("[[drive]]\nposition = 1\ndsp_status = " + std::to_string(status));
        Tool t{*m};
        t.enter(0x7E);
        // Outlasts the default latency of 4,000 ns, so the 0x50 of the last case is the configured
        // DSP answer and not the not-ready status, which has the same default value.
        m->delayMs(100);
        EXPECT_EQ(t.in(7), status);
        // A second read shows that reading the status does not change it.
        EXPECT_EQ(t.in(7), status);
    }
}

// --- IDE dialect ---

TEST_F(DriveTest, IdeReadTakesBits17To19FromFeaturesAndBit16FromTheLatch) {
    auto m = build("[[drive]]\nposition = 1\n");
    MemoryFlash& flash = useMemoryFlash(*m, 1);
    Tool t{*m};
    t.enter(0x5E);
    // The addresses cover each source of bits. 0x0FFFF and 0x10000 lie on either side of bit 16,
    // and 0x3FF00 needs features 1, bit 16 set, 0xFF in +5 and 0x00 in +4.
    for (uint32_t address : {0x00000u, 0x0FFFFu, 0x10000u, 0x3FF00u, 0x5ABCDu, 0xFFFFFu}) {
        flash.reads.clear();
        EXPECT_EQ(t.ideRead(address), flash.cells()[address]) << std::hex << address;
        ASSERT_EQ(flash.reads.size(), 1u);
        // The recorded address is checked as well as the value, because another cell could happen
        // to hold the same byte.
        EXPECT_EQ(flash.reads[0], address);
    }
}

TEST_F(DriveTest, IdeWriteStrobeWritesTheDataByteOnItsLastCode) {
    auto m = build("[[drive]]\nposition = 1\n");
    MemoryFlash& flash = useMemoryFlash(*m, 1);
    Tool t{*m};
    t.enter(0x5E);
    t.ideWrite(0x35555, 0xAA);
    ASSERT_EQ(flash.writes.size(), 1u);
    EXPECT_EQ(flash.writes[0], std::make_pair(0x35555u, uint8_t{0xAA}));
    // Bit 16 of 0x35555 is set, so the last code 0x01 went out as 0x01 | 0x80 = 0x81.
    EXPECT_EQ(t.in(2), 0x81);  // the control register reads back the last code
}

TEST_F(DriveTest, IdeStrobesOutOfOrderDoNothing) {
    const std::vector<std::vector<uint8_t>> sequences = {
        {0x08},                    // read without 0x20
        {0x20, 0x15, 0x08},        // a latch in between restarts
        {0x20, 0x40, 0x01},        // write missing 0x42
        {0x40, 0x42, 0x01},        // write missing 0x20
        {0x20, 0x42, 0x40, 0x01},  // wrong order
        {0x20, 0x00, 0x08},        // another code in between
    };
    // A code that does not fit the current step sends the strobe state back to Idle. In 0x20,
    // 0x42, 0x40, 0x01 the 0x42 needs Got40 but finds Got20, and the codes after it have nothing
    // to continue.
    for (const auto& sequence : sequences) {
        auto m = build("[[drive]]\nposition = 1\n");
        MemoryFlash& flash = useMemoryFlash(*m, 1);
        Tool t{*m};
        t.enter(0x5E);
        t.out(2, 0x15);
        t.out(5, 0x12);
        t.out(4, 0x34);
        // A marker: a completed read would replace it with the flash byte.
        t.out(3, 0x99);
        flash.reads.clear();
        for (uint8_t code : sequence) t.out(2, code);
        EXPECT_TRUE(flash.reads.empty()) << "sequence starting " << int(sequence[0]);
        EXPECT_TRUE(flash.writes.empty()) << "sequence starting " << int(sequence[0]);
        EXPECT_EQ(t.in(3), 0x99);
    }
}

TEST_F(DriveTest, StrobesNeedALatchSinceEntry) {
    auto m = build("[[drive]]\nposition = 1\n");
    MemoryFlash& flash = useMemoryFlash(*m, 1);
    Tool t{*m};
    t.enter(0x5E);
    t.out(2, 0x20);
    t.out(2, 0x08);
    EXPECT_TRUE(flash.reads.empty());
    // After one latch, repeated read strobes read the latched address again (data polling).
    t.out(2, 0x15);
    t.out(5, 0x01);
    t.out(4, 0x02);
    // Waits out the latency of the latch, as strobes sent before then are dropped. No delay is
    // called, so the loop ends only because port reads themselves move the simulated clock.
    while (t.in(7) != 0x70) {
    }
    // No wait is needed between rounds, since a read strobe starts no latency and leaves the latch
    // in place.
    for (int i = 0; i < 3; ++i) {
        t.out(2, 0x20);
        t.out(2, 0x08);
    }
    EXPECT_EQ(flash.reads, (std::vector<uint32_t>{0x102, 0x102, 0x102}));
}

TEST_F(DriveTest, StrobesAndCommandsWhileBusyAreLost) {
    // The two 0x20 codes below have to fall within these 10,000 ns. Once they are lost, the codes
    // after them find the strobe state at Idle and do nothing.
    auto m = build("[[drive]]\nposition = 1\nlatency_ns = 10000\n");
    MemoryFlash& flash = useMemoryFlash(*m, 1);
    Tool t{*m};
    t.enter(0x5E);
    t.out(2, 0x15);
    t.out(5, 0x01);
    t.out(4, 0x02);
    t.out(2, 0x20);  // no wait for ready: the strobe is lost
    t.out(2, 0x08);
    t.out(3, 0x55);
    t.out(2, 0x20);
    t.out(2, 0x40);
    t.out(2, 0x42);
    t.out(2, 0x01);
    EXPECT_TRUE(flash.reads.empty());
    EXPECT_TRUE(flash.writes.empty());

    // Changing the dialect does not clear the pending latency. The read below is accepted only
    // because the 10,000 ns of the latch have run out during the writes since.
    m->drive(1)->setDialect(sim::Dialect::Sata);
    t.out(4, 0x00);
    t.out(5, 0x00);
    t.out(6, 0xA0);
    t.out(7, 0x00);  // starts a read
    t.out(7, 0x01);  // lost: the read still runs
    EXPECT_EQ(flash.reads, (std::vector<uint32_t>{0x0}));
    EXPECT_TRUE(flash.writes.empty());
}

TEST_F(DriveTest, LatencyKeepsStatusNotReadyAfterEachOpeningEvent) {
    auto m = build("[[drive]]\nposition = 1\nlatency_ns = 10000\nnot_ready_status = 0x58\n");
    useMemoryFlash(*m, 1);
    Tool t{*m};
    t.enter(0x5E);
    // setWindow() zeroes the ready time, so a window is ready as soon as it is entered.
    EXPECT_EQ(t.in(7), 0x70);  // nothing pending after entry
    t.out(2, 0x15);
    EXPECT_EQ(t.in(7), 0x58);
    const int passes = t.waitStatus(0x70);
    // The bounds tie the number of polls to the configured latency, with room for the time that
    // port accesses take.
    EXPECT_GE(passes, 3);
    EXPECT_LE(passes, 5);
    // The latch from above still holds, so the write sequence can follow without a new one.
    t.out(3, 1);
    for (uint8_t code : {0x20, 0x40, 0x42}) t.out(2, code);
    EXPECT_EQ(t.in(7), 0x70);  // the write starts the latency only with its last code
    t.out(2, 0x01);
    EXPECT_EQ(t.in(7), 0x58);
    m->delayMs(1);
    EXPECT_EQ(t.in(7), 0x70);
}

// A hung controller still lets debug mode be entered; only the debug status is affected, as the
// ATA side answers from a register of its own.
TEST_F(DriveTest, NeverReadyControllerStaysNotReady) {
    auto m = build("[[drive]]\nposition = 1\nnever_ready = true\n");
    Tool t{*m};
    EXPECT_EQ(t.in(7), 0x00);  // the ATA side is as ever
    t.enter(0x5E);
    m->delayMs(1000);
    EXPECT_EQ(t.in(7), 0x50);
    // Gives up after 50 tries; -1 means the status was never seen.
    EXPECT_EQ(t.waitStatus(0x70, 50), -1);
    // setNeverReady() refreshes the cached status path, and with no access pending the answer is
    // ready at once.
    m->drive(1)->setNeverReady(false);
    EXPECT_EQ(t.in(7), 0x70);
}

// --- SATA dialect ---

TEST_F(DriveTest, SataAccessTakesBankFromDeviceRegisterWhenCommandIsWritten) {
    auto m = build("[[drive]]\nposition = 2\ndialect = \"sata\"\n");
    MemoryFlash& flash = useMemoryFlash(*m, 2);
    Tool t{*m, 0x1F0, 0xB0};
    t.enter(0x5E);
    // Bits 16 to 19 come from the low four bits of the device register, so 0xF0001 tests all four;
    // features_ plays no part in this dialect.
    for (uint32_t address : {0x00000u, 0x1ABCDu, 0x7FFFFu, 0xF0001u}) {
        flash.reads.clear();
        EXPECT_EQ(t.sataRead(address), flash.cells()[address]) << std::hex << address;
        EXPECT_EQ(flash.reads, std::vector<uint32_t>{address});
    }
    t.sataWrite(0x32AAA, 0x55);
    EXPECT_EQ(flash.writes, (std::vector<std::pair<uint32_t, uint8_t>>{{0x32AAA, 0x55}}));
    // The status wait's plain select after the command does not move the access.
    t.out(4, 0x10);
    t.out(5, 0x00);
    // The low four bits are 7, so the access goes to 7 << 16 | 0x00 << 8 | 0x10 = 0x70010. The
    // select bits above them are masked off.
    t.out(6, 0xB7);
    t.out(7, 0x00);
    EXPECT_EQ(t.in(7), 0x50);
    t.out(6, 0xB0);
    EXPECT_EQ(t.waitStatus(0x70) >= 0, true);
    EXPECT_EQ(t.in(3), flash.cells()[0x70010]);
}

// An IDE controller ignores commands 0x00 and 0x01, and a SATA one merely stores strobe codes in
// its control register. The flash is never reached, and +3 still holds the key, because entering a
// window does not clear it.
TEST_F(DriveTest, WrongDialectLeavesDataByteRegisterAsItWas) {
    {
        auto m = build("[[drive]]\nposition = 1\ndialect = \"ide\"\n");
        MemoryFlash& flash = useMemoryFlash(*m, 1);
        Tool t{*m};
        t.enter(0x5E);
        for (uint32_t a : {0x0u, 0x1u, 0x100u}) EXPECT_EQ(t.sataRead(a), 0x5E);  // the key, still in +3
        // Comes after the reads, because a write has to load its byte into +3 and so replaces the
        // key.
        t.sataWrite(0x5555, 0xAA);
        EXPECT_TRUE(flash.reads.empty());
        EXPECT_TRUE(flash.writes.empty());
    }
    {
        auto m = build("[[drive]]\nposition = 1\ndialect = \"sata\"\n");
        MemoryFlash& flash = useMemoryFlash(*m, 1);
        Tool t{*m};
        t.enter(0x5E);
        for (uint32_t a : {0x0u, 0x1u, 0x100u}) EXPECT_EQ(t.ideRead(a), 0x5E);
        t.ideWrite(0x5555, 0xAA);
        EXPECT_TRUE(flash.reads.empty());
        EXPECT_TRUE(flash.writes.empty());
    }
}

// --- DSP window ---

TEST_F(DriveTest, DspWindowReachesThreePlanesInBothDialects) {
    for (const char* dialect : {"ide", "sata"}) {
        // The DSP window is ready at 0x73 here, which is why the helpers below are told to wait
        // for that value and not for 0x70.
        auto m = build(std::string("[[drive]]\nposition = 1\ndsp_status = 0x73\ndialect = \"") + dialect + "\"\n");
        MemoryFlash& flash = useMemoryFlash(*m, 1);
        Tool t{*m};
        const bool sata = dialect[0] == 's';
        t.enter(0x7E);
        std::vector<uint8_t>& dsp = m->drive(1)->dsp();
        ASSERT_EQ(dsp.size(), 3u * 8192u);
        // A plane is 0x2000 bytes, so 0x0005 and 0x2005 are the same offset in the first two
        // planes, and 0x5FFF is the last byte of the third.
        dsp[0x0005] = 0x11;
        dsp[0x2005] = 0x22;
        dsp[0x5FFF] = 0x33;
        auto read = [&](uint32_t a) { return sata ? t.sataRead(a, 0x73) : t.ideRead(a, 0x73); };
        auto write = [&](uint32_t a, uint8_t v) { sata ? t.sataWrite(a, v, 0x73) : t.ideWrite(a, v, 0x73); };
        EXPECT_EQ(read(0x0005), 0x11) << dialect;
        EXPECT_EQ(read(0x2005), 0x22) << dialect;
        EXPECT_EQ(read(0x5FFF), 0x33) << dialect;
        write(0x4005, 0x44);
        EXPECT_EQ(dsp[0x4005], 0x44) << dialect;
        // Beyond the three planes: reads 0, writes go nowhere.
        const std::vector<uint8_t> before = dsp;
        write(0x6000, 0x55);
        // If bit 16 were dropped, this would land on 0x0005 and change the 0x11 there, which the
        // comparison would catch.
        write(0x10005, 0x66);
        EXPECT_EQ(dsp, before) << dialect;
        EXPECT_EQ(read(0x6000), 0x00) << dialect;
        EXPECT_EQ(read(0x10005), 0x00) << dialect;
        // DSP accesses must go to dsp_ alone, even with a byte-wide flash fitted.
        EXPECT_TRUE(flash.reads.empty() && flash.writes.empty()) << dialect;
        // The read-only fault: writes go nowhere, reads still answer.
        m->drive(1)->setDspReadOnly(true);
        write(0x0005, 0x99);
        EXPECT_EQ(dsp[0x0005], 0x11) << dialect;
        EXPECT_EQ(read(0x0005), 0x11) << dialect;
    }
}

// --- serial flash controller ---

class SerialTest : public DriveTest {
protected:
    void SetUp() override {
        m = build("[[drive]]\nposition = 1\nflash = \"SST25VF040\"\nserial_read_ns = 3000000\n");
        // Stops the test if the part is not treated as serial, since the block protocol would then
        // reach the byte window.
        ASSERT_TRUE(m->drive(1)->serialFlash());
        std::vector<uint8_t>& cells = m->drive(1)->flash().cells();
        // i * 13 alone repeats every 256 bytes, so the block number i >> 11 is added to make
        // blocks differ: byte 0 is 0 in block 0 and 1 in block 1.
        for (size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<uint8_t>(i * 13 + (i >> 11));
    }
    // The block read: start the transfer, wait for bit 0, read the buffer out.
    std::vector<uint8_t> readBlock(uint32_t address) {
        Tool t{*m};
        t.out(2, 0x00);
        t.out(2, 0x00);
        t.out(5, 0x00);
        t.out(4, 0x00);
        // For the transfer, +1, +5 and +4 form the flash address: 0x10800 goes out as 0x01, 0x08
        // and 0x00.
        t.out(1, static_cast<uint8_t>(address >> 16));
        t.out(5, static_cast<uint8_t>(address >> 8));
        t.out(4, static_cast<uint8_t>(address));
        t.out(2, 0x01);
        // Longer than the 3 ms a block read takes in this fixture; the loop after it then confirms
        // that the busy bit has gone.
        m->delayMs(10);
        while (t.in(2) & 0x01) t.out(6, 0xA0);
        t.out(1, 0);
        // From here +5 and +4 serve as the buffer offset, so the pointer is put back to the start
        // before reading.
        t.out(5, 0);
        t.out(4, 0);
        std::vector<uint8_t> block(2048);
        for (size_t j = 0; j < block.size(); ++j) {
            // Reading +3 already steps the pointer, so this sets it to where it stands: at j =
            // 256, +5 = 0x01 and +4 = 0x00 give 0x100.
            if (j % 256 == 0) {
                t.out(5, static_cast<uint8_t>(j >> 8));
                t.out(4, 0);
            }
            block[j] = t.in(3);
        }
        return block;
    }
    std::unique_ptr<Machine> m;
};

// A serial part reports its progress in +2, so the status register must not change even during a
// transfer.
TEST_F(SerialTest, StatusIsAlways71InTheFlashWindow) {
    Tool t{*m};
    t.enter(0x5E);
    EXPECT_EQ(t.in(7), 0x71);
    t.out(2, 0x01);  // a transfer: still 0x71
    EXPECT_EQ(t.in(7), 0x71);
    t.leave();
    t.enter(0x7E);  // the DSP window of a serial-flash drive is the ordinary one
    EXPECT_EQ(t.in(7), 0x70);
}

TEST_F(SerialTest, BlockReadCopiesTwoKilobytesFromTheAddress) {
    Tool t{*m};
    t.enter(0x5E);
    const std::vector<uint8_t>& cells = m->drive(1)->flash().cells();
    // The first block, one that needs the address bits in +1, and the last full block of the 512
    // KB part.
    for (uint32_t address : {0x00000u, 0x10800u, 0x7F800u}) {
        std::vector<uint8_t> expected(cells.begin() + address, cells.begin() + address + 2048);
        EXPECT_EQ(readBlock(address), expected) << std::hex << address;
    }
    // Past the end of the part the addresses wrap.
    std::vector<uint8_t> wrapped(cells.end() - 1024, cells.end());
    wrapped.insert(wrapped.end(), cells.begin(), cells.begin() + 1024);
    // Starts 1,024 bytes before the end, so the second half of the block comes from cell 0 onward.
    EXPECT_EQ(readBlock(0x7FC00), wrapped);
}

TEST_F(SerialTest, ReadTransferShowsBusyBitForItsTime) {
    Tool t{*m};
    t.enter(0x5E);
    t.out(2, 0x10);  // set-up code: harmless
    // In the serial window +2 reads back busy bits and not the last code written, hence 0x00 and
    // not 0x10.
    EXPECT_EQ(t.in(2), 0x00);
    t.out(2, 0x01);
    EXPECT_EQ(t.in(2), 0x01);
    m->delayMs(2);
    EXPECT_EQ(t.in(2), 0x01);
    // Brings the wait to the full 3 ms; the bit shows only while the time is still below the
    // deadline.
    m->delayMs(1);
    EXPECT_EQ(t.in(2), 0x00);
}

TEST_F(SerialTest, BufferPointerFollowsOffsetRegistersAndWraps) {
    Tool t{*m};
    t.enter(0x5E);
    t.out(5, 0x07);
    t.out(4, 0xFE);
    for (uint8_t v : {0xA1, 0xA2, 0xA3, 0xA4}) t.out(3, v);  // 0x7FE, 0x7FF, 0x000, 0x001
    const auto& buffer = m->drive(1)->serialBuffer();
    EXPECT_EQ(buffer[0x7FE], 0xA1);
    EXPECT_EQ(buffer[0x7FF], 0xA2);
    EXPECT_EQ(buffer[0x000], 0xA3);
    EXPECT_EQ(buffer[0x001], 0xA4);
    // With 0xFE still in +4 this write alone moves the pointer back, so the bytes are read again
    // across the wrap.
    t.out(5, 0x0F);  // high bits beyond the buffer are dropped: 0xFFE -> 0x7FE
    for (uint8_t v : {0xA1, 0xA2, 0xA3}) EXPECT_EQ(t.in(3), v);
}

}  // namespace
}  // namespace veldrune::sim

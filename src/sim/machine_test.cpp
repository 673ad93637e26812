// The simulated PC around the drives: virtual time, keys, trace, console,
// interrupt flag and PCI configuration space.
#include "sim/machine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/sim_support.h"
#include "support/temp_dir.h"

namespace veldrune::sim {
namespace {

// Starts from 0x1234 so that a call reporting success without storing anything shows up as that
// odd value. EXPECT is used since ASSERT needs a function returning void, so after a failed read
// the caller still gets 0x1234 to compare.
uint16_t configWord(Machine& m, const platform::PciAddress& at, uint8_t offset) {
    uint16_t value = 0x1234;
    EXPECT_TRUE(m.readConfigWord(at, offset, value));
    return value;
}

using veldrune::testing::readText;
using veldrune::testing::TempDir;

// GoogleTest makes a new fixture object for each test, so the files one test writes are kept apart
// from the next. Machines built within one test share the folder.
class MachineTest : public ::testing::Test {
protected:
    // The TOML goes in as text and is not written to disk. The folder and the name still matter:
    // saved state lands beside that name, as machine.toml.state, and a later build in the same
    // test finds it there.
    std::unique_ptr<Machine> build(const std::string& toml) {
        return Machine::fromToml(toml, dir.path(), "machine.toml").value();
    }
    TempDir dir;
};

TEST_F(MachineTest, EveryPortAccessCostsTimeAndDelaysAdd) {
    auto m = build("");
    EXPECT_EQ(m->nowNs(), 0u);
    m->portReadByte(0x1F7);
    m->portWriteByte(0x80, 1);
    m->portReadWord(0x1F0);
    m->portWriteWord(0xD004, 0);
    // Byte or word, read or write, an access costs the same 1000 ns by default: 4 x 1000 = 4000.
    // The delay below adds exactly 100,000,000 ns, with no port cost of its own.
    EXPECT_EQ(m->nowNs(), 4000u);
    m->delayMs(100);
    EXPECT_EQ(m->nowNs(), 100'004'000u);

    auto cheap = build("port_cost_ns = 250\n");
    cheap->portReadByte(0x1F7);
    cheap->portReadByte(0x1F7);
    EXPECT_EQ(cheap->nowNs(), 500u);
}

TEST_F(MachineTest, TheDeviceAnsweringIsTheOneAttachedAndSelectedNow) {
    // The drive answers in debug mode: the key, then 0x80.
    auto m = build("[[drive]]\nposition = 1\n");
    // Captures m by reference, so it acts on whichever machine m holds at the time of the call;
    // the last part of the test relies on that after m is replaced. The device register is written
    // first because the key and the command go to the selected position.
    auto enterDebugMode = [&] {
        m->portWriteByte(0x1F6, 0xA0);
        m->portWriteByte(0x1F3, 0x5E);
        m->portWriteByte(0x1F7, 0x80);
    };
    enterDebugMode();
    EXPECT_EQ(m->portReadByte(0x1F7), 0x70);
    m->portWriteByte(0x1F6, 0xB0);  // the empty slave position: the floating bus
    // Two different registers give the same 0x7F, which tells a floating bus from a device that
    // answers with its own values.
    EXPECT_EQ(m->portReadByte(0x1F7), 0x7F);
    EXPECT_EQ(m->portReadByte(0x1F3), 0x7F);
    m->portWriteByte(0x1F6, 0xA0);
    // Back at 0x70 without a new key: selecting the other position did not end debug mode.
    EXPECT_EQ(m->portReadByte(0x1F7), 0x70);

    // A device put in the drive's place after the channel was reached takes
    // the next access; the drive is gone.
    m->channel(0).attach(0, std::make_unique<AtaDisk>());
    // The 0xA0 written above is still in force, so the new disk answers without being selected
    // again. 0x50 is ready and seek complete; the 0x51 below adds the error bit.
    EXPECT_EQ(m->portReadByte(0x1F7), 0x50);
    m->portWriteByte(0x1F7, 0x08);
    EXPECT_EQ(m->portReadByte(0x1F7), 0x51) << "the disk aborts DEVICE RESET";

    // A drive wrapped in another device is reached through it.
    auto wrapped = build("[[drive]]\nposition = 1\nreset_busy_ms = 5\n");
    // Destroys the first machine together with the disk attached to it; the lambda now reaches the
    // new one.
    m = std::move(wrapped);
    enterDebugMode();
    EXPECT_EQ(m->portReadByte(0x1F7), 0x70);
    m->portWriteByte(0x1F7, 0x81);  // leaves debug mode
    m->portWriteByte(0x1F7, 0x08);
    EXPECT_EQ(m->portReadByte(0x1F7), 0x80) << "busy after DEVICE RESET";
    // The busy time runs on the virtual clock. The status read above already took 1000 ns, so 5 ms
    // more is past the end of the 5 ms reset.
    m->delayMs(5);
    EXPECT_NE(m->portReadByte(0x1F7), 0x80);
}

TEST_F(MachineTest, CalendarTimeRunsFromTheEpochInUtc) {
    auto m = build("");
    EXPECT_EQ(m->calendarTime(), 1767225600);  // 2026-01-01 00:00:00 UTC
    m->delayMs(1999);
    // 1999 ms is 1.999 s; the fraction is cut off, not rounded, so the calendar moves by 1 second.
    EXPECT_EQ(m->calendarTime(), 1767225601);
    const std::tm t = m->localTime(m->calendarTime());
    // std::tm counts years from 1900 and months from 0, so 126 and 0 mean January 2026.
    EXPECT_EQ(t.tm_year, 126);
    EXPECT_EQ(t.tm_mon, 0);
    EXPECT_EQ(t.tm_mday, 1);
    EXPECT_EQ(t.tm_hour, 0);
    EXPECT_EQ(t.tm_sec, 1);

    // Four ways to write an epoch. The offset form is the same instant as the first: 14:34:56 less
    // 2 hours is 12:34:56 UTC. A bare date means midnight, 45,296 seconds earlier, and a bare
    // integer is taken as seconds since 1970.
    EXPECT_EQ(build("epoch = 2024-02-29T12:34:56Z\n")->calendarTime(), 1709210096);
    EXPECT_EQ(build("epoch = 2024-02-29T14:34:56+02:00\n")->calendarTime(), 1709210096);
    EXPECT_EQ(build("epoch = 2024-02-29\n")->calendarTime(), 1709164800);
    EXPECT_EQ(build("epoch = 86400\n")->calendarTime(), 86400);
}

// --- keyboard ---

TEST_F(MachineTest, ScriptedKeysArriveAtTheirTime) {
    // The later key is listed first to show that time decides, not position in the list. A key may
    // be a number or a one-character string.
    auto m = build("[keyboard]\nkeys = [ { at_ms = 5, key = 27 }, { at_ms = 2, key = \"2\" } ]\n");
    EXPECT_FALSE(m->keyPressed());
    m->delayMs(2);
    EXPECT_TRUE(m->keyPressed());
    EXPECT_TRUE(m->keyPressed());  // still waiting
    EXPECT_EQ(m->readKey(), '2');
    EXPECT_FALSE(m->keyPressed());
    // readKey waits: virtual time moves to the next key.
    EXPECT_EQ(m->readKey(), 27);
    // The wait took the clock from 2 ms to exactly 5 ms, the time of the second key.
    EXPECT_EQ(m->nowNs(), 5'000'000u);
    // Nothing scheduled: readKey answers Esc at once rather than wait forever.
    EXPECT_EQ(m->readKey(), 27);
    EXPECT_EQ(m->nowNs(), 5'000'000u);
}

TEST_F(MachineTest, KeysAtTheSameTimeKeepTheirOrder) {
    auto m = build("");
    // Keys go in out of time order. 'x' at 0 ms must overtake 'a', while a, b and c, all at 1 ms,
    // must stay as inserted; a sort that is not stable could swap them.
    m->scheduleKey(1, 'a');
    m->scheduleKey(0, 'x');
    m->scheduleKey(1, 'b');
    m->scheduleKey(1, 'c');
    std::string got;
    for (int i = 0; i < 4; ++i) got += static_cast<char>(m->readKey());
    EXPECT_EQ(got, "xabc");
}

TEST_F(MachineTest, WatchdogEndsABusyWaitWithEsc) {
    auto m = build("[keyboard]\nesc_after_ms = 3\n");
    EXPECT_FALSE(m->keyPressed());
    m->delayMs(3);
    EXPECT_TRUE(m->keyPressed());
    EXPECT_EQ(m->readKey(), 27);
    // Reading a scripted key uses it up, but the watchdog's Esc remains, so nested wait loops can
    // each see it and end.
    EXPECT_TRUE(m->keyPressed());  // and again, for every later wait

    // Off: no key ever shows.
    auto off = build("[keyboard]\nesc_after_ms = 0\n");
    off->delayMs(60000);
    EXPECT_FALSE(off->keyPressed());

    // Scripted keys not yet taken hold it back.
    auto held = build("[keyboard]\nesc_after_ms = 1\nkeys = [ { at_ms = 50, key = 13 } ]\n");
    // At 10 ms the 1 ms watchdog is long overdue, but the key due at 50 ms is still pending and
    // keeps it silent.
    held->delayMs(10);
    EXPECT_FALSE(held->keyPressed());
}

// --- trace ---

TEST_F(MachineTest, TraceRecordsEveryAccessInOrder) {
    auto m = build("[[drive]]\nposition = 1\n");
    m->portWriteByte(0x1F6, 0xA0);
    m->disableInterrupts();
    const uint8_t status = m->portReadByte(0x1F7);
    m->enableInterrupts();
    m->delayMs(12);
    m->portWriteWord(0xD004, 0x0000);
    const uint16_t data = m->portReadWord(0x1F0);

    const auto& e = m->trace().entries();
    // Six calls touch the ports or the interrupt flag, but only the four port accesses become
    // entries.
    ASSERT_EQ(e.size(), 4u);
    // The fields are time, port, value, write, word and interrupts off. The time is taken before
    // the access is charged: the first is at 0, the second at 1000, and the third at 2000 +
    // 12,000,000 = 12,002,000 ns.
    EXPECT_EQ(e[0], (TraceEntry{0, 0x1F6, 0xA0, true, false, false}));
    EXPECT_EQ(e[1], (TraceEntry{1000, 0x1F7, status, false, false, true}));
    EXPECT_EQ(e[2], (TraceEntry{12'002'000, 0xD004, 0, true, true, false}));
    EXPECT_EQ(e[3], (TraceEntry{12'003'000, 0x1F0, data, false, true, false}));
    // Times print as seconds with six decimals, so 12,002,000 ns becomes 0.012002. Ports and
    // values are hexadecimal, and a trailing w marks a word access.
    EXPECT_EQ(m->trace().text(),
              "0.000000 out 1f6 a0\n"
              "0.000001 in 1f7 0\n"
              "0.012002 outw d004 0\n"
              "0.012003 inw 1f0 0\n");
    m->trace().clear();
    EXPECT_EQ(m->trace().size(), 0u);
    m->portReadByte(0x80);
    EXPECT_EQ(m->trace()[0].port, 0x80);
}

TEST_F(MachineTest, TraceFileGetsOneLinePerAccessAndMemoryKeepsItsLimit) {
    auto m = build("trace_limit = 2\n");
    ASSERT_TRUE(m->traceToFile(dir / "trace.txt"));
    m->delayMs(12345);
    m->portWriteByte(0x1F6, 0xB0);
    m->portReadByte(0x3F6);
    m->portWriteByte(0x1F2, 0x95);
    m->save();  // flushes the file
    EXPECT_EQ(readText(dir / "trace.txt"),
              "12.345000 out 1f6 b0\n"
              "12.345001 in 3f6 ff\n"
              "12.345002 out 1f2 95\n");
    // The limit applies to memory alone: of three accesses two are kept and one is counted as
    // dropped, while the file has all three.
    EXPECT_EQ(m->trace().size(), 2u);
    EXPECT_EQ(m->trace().dropped(), 1u);
    EXPECT_FALSE(m->traceToFile(dir / "no-such-folder" / "trace.txt"));
}

TEST_F(MachineTest, TraceWithoutMemoryCountsAccessesAndStillFillsItsFile) {
    auto m = build("trace_limit = 0\n");
    // Made before the file is opened, so it is missing from the file, yet it moves the clock to
    // 1000 ns; that is why the first line there starts at 0.000001.
    m->portReadByte(0x1F7);
    EXPECT_EQ(m->trace().size(), 0u);
    EXPECT_EQ(m->trace().dropped(), 1u);
    ASSERT_TRUE(m->traceToFile(dir / "trace.txt"));
    m->portWriteByte(0x1F6, 0xA0);
    m->trace().flush();
    EXPECT_EQ(readText(dir / "trace.txt"), "0.000001 out 1f6 a0\n");
    // Counts what memory did not keep, so the write that did reach the file is included.
    EXPECT_EQ(m->trace().dropped(), 2u);

    // Memory taken up again, filled, and cleared: it keeps again.
    m->trace().setLimit(1);
    m->portWriteByte(0x1F2, 0x01);
    m->portWriteByte(0x1F2, 0x02);
    ASSERT_EQ(m->trace().size(), 1u);
    // A full trace keeps the oldest entry and turns away the newer one: 0x01 stays and 0x02 is
    // dropped.
    EXPECT_EQ(m->trace()[0].value, 0x01);
    m->trace().clear();
    m->portWriteByte(0x1F2, 0x03);
    ASSERT_EQ(m->trace().size(), 1u);
    EXPECT_EQ(m->trace()[0].value, 0x03);
}

// --- console ---

TEST_F(MachineTest, ConsoleCapturesTextAndFollowsTheCursor) {
    auto m = build("");
    m->consoleWrite("Flash Type : X\n");
    m->consoleWrite("Count... : 00% ");
    EXPECT_EQ(m->getCursor().row, 1);
    // The newline began row 1, and "Count... : 00% " is 15 characters long.
    EXPECT_EQ(m->getCursor().column, 15);
    // Four backspaces go from column 15 to 11, the four new characters return to 15, and the
    // carriage return goes to 0 on the same row.
    m->consoleWrite("\b\b\b\b50% \r");
    EXPECT_EQ(m->getCursor().column, 0);
    m->consoleWrite("abc\b");
    EXPECT_EQ(m->getCursor().column, 2);
    m->consoleWrite("\n\b\b");
    EXPECT_EQ(m->getCursor().column, 0);  // \b stops at the margin
    EXPECT_EQ(m->getCursor().row, 2);
    m->consoleWrite(std::string(85, '.'));  // wraps at 80 columns
    // 85 dots from column 0 of row 2 fill its 80 columns and leave 5 on row 3.
    EXPECT_EQ(m->getCursor().row, 3);
    EXPECT_EQ(m->getCursor().column, 5);
    // The column comes first in the braces, then the row.
    m->setCursor({10, 1});
    EXPECT_EQ(m->getCursor().row, 1);
    EXPECT_EQ(m->getCursor().column, 10);
    m->consoleWrite("42");
    EXPECT_EQ(m->getCursor().column, 12);
    // The captured text is the raw stream: backspaces and returns stay in it, overwritten
    // characters are not removed, and moving the cursor adds nothing.
    EXPECT_EQ(m->console(),
              "Flash Type : X\nCount... : 00% \b\b\b\b50% \rabc\b\n\b\b" + std::string(85, '.') + "42");
}

// Bytes standard output has received so far (it is a file while captured).
off_t bytesOnStandardOutput() {
    struct stat st {};
    // Only bytes handed to the descriptor count; text still held in a stream buffer does not,
    // which lets the test tell when a flush happened. A failure gives -1, less than any real size.
    return ::fstat(STDOUT_FILENO, &st) == 0 ? st.st_size : -1;
}

// A terminal with one key, that notes what the screen showed when the key was taken.
struct WatchingKeys : KeySource {
    explicit WatchingKeys(off_t& shown) : shown(shown) {}
    // Reports no key waiting, so keyPressed stays false in the polling loop, while readKey still
    // gets its answer from take.
    bool poll() override { return false; }
    int take() override {
        // Measured at the moment the key is taken, so a flush that came later could not pass for
        // one that came before.
        shown = bytesOnStandardOutput();
        return '3';
    }
    // Refers to the test's own variable because the machine owns this object; the variable must
    // outlive any call to take.
    off_t& shown;
};

TEST_F(MachineTest, EchoedConsoleIsOnScreenBeforeAKeyIsTakenAndDuringAWait) {
    auto m = build("");
    m->echoConsole(true);
    // No file size is negative, so -1 remains visible if take is not called.
    off_t shownAtKey = -1;
    m->keyboard().attachHost(std::make_unique<WatchingKeys>(shownAtKey));
    ::testing::internal::CaptureStdout();
    m->consoleWrite("choose one drive:");
    EXPECT_EQ(m->readKey(), '3');
    EXPECT_EQ(shownAtKey, 17) << "the prompt is shown before the key is read";

    // A wait that polls for Esc on a drive that never answers.
    m->consoleWrite("3\nReading.....");
    // The target is 17 characters of prompt plus 14 written since, 31 in all. The loop stops at
    // the first flush, and the bound of 200 rounds, about 200 ms of virtual time, ends it if no
    // flush comes.
    for (int i = 0; i < 200 && bytesOnStandardOutput() < 31; ++i) {
        m->portReadByte(0x1F7);
        m->delayMs(1);
        EXPECT_FALSE(m->keyPressed());
    }
    EXPECT_EQ(bytesOnStandardOutput(), 31) << "the text before the wait is shown while it lasts";
    // The flush depends on virtual time passing in the wait, so it has to come within two flush
    // intervals.
    EXPECT_LT(m->nowNs(), 2 * Machine::CONSOLE_FLUSH_NS);
    m->consoleWrite(" 00%");
    // Destroys the machine while the capture is still running, so text it writes out at its end is
    // part of the captured output.
    m.reset();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "choose one drive:3\nReading..... 00%");
}

// --- interrupts and PCI ---

TEST_F(MachineTest, InterruptFlagCountsTransitionsAndTheTraceFileShowsThem) {
    auto m = build("");
    ASSERT_TRUE(m->traceToFile(dir / "trace.txt"));
    EXPECT_TRUE(m->interruptsEnabled());
    m->disableInterrupts();
    m->disableInterrupts();
    EXPECT_FALSE(m->interruptsEnabled());
    m->portReadByte(0x1F7);
    m->delayMs(3);
    m->enableInterrupts();
    m->enableInterrupts();
    EXPECT_TRUE(m->interruptsEnabled());
    // Four calls but two changes: repeating the current state is not counted and adds no line to
    // the file.
    EXPECT_EQ(m->interruptTransitions(), 2u);
    m->trace().flush();
    // Changing the flag costs no time, so cli and the read share 0.000000. The read's 1000 ns and
    // the 3 ms delay put sti at 0.003001.
    EXPECT_EQ(readText(dir / "trace.txt"), "0.000000 cli\n0.000000 in 1f7 7f\n0.003001 sti\n");
    EXPECT_TRUE(m->trace()[0].interruptsOff);
    EXPECT_EQ(m->trace().size(), 1u) << "memory keeps port accesses only";
}

TEST_F(MachineTest, PciDevicesAnswerFindAndConfigurationReads) {
    auto m = build(R"(
        [[pci]]
        vendor = 0x8086
        device = 0x24C4
        bus = 0
        device_number = 29
        function = 1
        config = { "0x20" = 0xD001 }
        [[pci]]
        vendor = 0x1106
        device = 0x3149
        bus = 2
        config = { "0x10" = 0xE001, "24" = 0xE801 }
        [[pci]]
        vendor = 0x1106
        device = 0x3149
        bus = 3
    )");
    platform::PciAddress at;
    ASSERT_TRUE(m->findPciDevice(0x8086, 0x24C4, 0, at));
    EXPECT_EQ(at.bus, 0);
    EXPECT_EQ(at.device, 29);
    EXPECT_EQ(at.function, 1);
    EXPECT_EQ(configWord(*m, at, 0x20), 0xD001);
    // Words 0x00 and 0x02 come from the vendor and device settings, without an entry in config. An
    // offset set nowhere, such as 0x24 below, reads as zero.
    EXPECT_EQ(configWord(*m, at, 0x00), 0x8086);
    EXPECT_EQ(configWord(*m, at, 0x02), 0x24C4);
    EXPECT_EQ(configWord(*m, at, 0x24), 0x0000);
    ASSERT_TRUE(m->findPciDevice(0x1106, 0x3149, 0, at));
    EXPECT_EQ(at.bus, 2);
    EXPECT_EQ(configWord(*m, at, 0x10), 0xE001);
    // Config keys may be decimal too: "24" is offset 0x18.
    EXPECT_EQ(configWord(*m, at, 0x18), 0xE801);
    // The third argument picks among devices with equal ids, counting from 0 in the order found: 0
    // gives bus 2, 1 gives bus 3, and 2 finds nothing.
    ASSERT_TRUE(m->findPciDevice(0x1106, 0x3149, 1, at));
    EXPECT_EQ(at.bus, 3);
    EXPECT_FALSE(m->findPciDevice(0x1106, 0x3149, 2, at));
    EXPECT_FALSE(m->findPciDevice(0x8086, 0x24D1, 0, at));
    // No device is at this address, yet the read succeeds with all bits set, as on a real bus.
    // That differs from a read that fails.
    EXPECT_EQ(configWord(*m, platform::PciAddress{0, 7, 7, 7}, 0x10), 0xFFFF);
}

TEST_F(MachineTest, PciDomainsAndConfigurationReadsThatFail) {
    auto m = build(R"(
        [[pci]]
        vendor = 0x8086
        device = 0x24D1
        domain = 1
        unreadable = [0x18]
        config = { "0x10" = 0xE001 }
        [[pci]]
        vendor = 0x8086
        device = 0x24D2
    )");
    platform::PciAddress at;
    // The search is not limited to domain 0; the address it fills in carries the domain, which
    // later reads need.
    ASSERT_TRUE(m->findPciDevice(0x8086, 0x24D1, 0, at));
    EXPECT_EQ(at.domain, 1);
    EXPECT_EQ(configWord(*m, at, 0x10), 0xE001);
    uint16_t value = 0x1234;
    EXPECT_FALSE(m->readConfigWord(at, 0x18, value));
    EXPECT_EQ(value, 0x1234) << "a failed read leaves the value";
    at.domain = 0;  // another domain: the device at 0:0.0 there is the second one
    EXPECT_EQ(configWord(*m, at, 0x02), 0x24D2);
}

// A controller in native mode: its channels at the bases of its registers 0
// and 2, with the drives placed on them; a USB controller beside it.
TEST_F(MachineTest, ControllersPlaceChannelsAndUsbControllersKeepTheirRegisters) {
    auto m = build(R"(
        [[controller]]
        vendor = 0x1106
        device = 0x3149
        device_number = 15
        primary = 0xE001
        secondary = 0xE801
        [[channel]]
        base = 0xE800
        shadow = true
        floating = 0xFF
        [[drive]]
        controller = 1
        position = 2
        [[drive]]
        position = 2
        [[usb]]
        device = 0x24C4
        device_number = 29
        io_base = 0xD001
        interrupt_enable = 0x000F
    )");
    platform::PciAddress at;
    ASSERT_TRUE(m->findPciDevice(0x1106, 0x3149, 0, at));
    // The settings appear in configuration space as written, with bit 0 set to mark I/O space. The
    // ports themselves start at the value without that bit, 0xE000 here.
    EXPECT_EQ(configWord(*m, at, 0x10), 0xE001);
    EXPECT_EQ(configWord(*m, at, 0x18), 0xE801);
    // The usb table names no vendor, so this also checks that 0x8086 is the default.
    ASSERT_TRUE(m->findPciDevice(0x8086, 0x24C4, 0, at));
    EXPECT_EQ(configWord(*m, at, 0x20), 0xD001);

    // With two arguments the controller comes first, numbered from 1, then the position; with one,
    // the drive is on the legacy channels. Both drives here have position 2 and must still be
    // separate objects.
    ASSERT_NE(m->drive(1, 2), nullptr);
    ASSERT_NE(m->drive(2), nullptr);
    EXPECT_NE(m->drive(1, 2), m->drive(2));
    EXPECT_EQ(m->drive(1, 1), nullptr);
    m->portWriteByte(0xE006, 0xB0);
    EXPECT_EQ(m->portReadByte(0xE006), 0xB0);
    EXPECT_EQ(m->portReadByte(0xE004), 0x14);  // the drive's signature
    EXPECT_EQ(m->drive(2)->readRegister(6), 0x00) << "the legacy drive saw nothing";
    // The empty secondary channel with shadow registers echoes the device register only.
    m->portWriteByte(0xE806, 0xA0);
    // The channel table's base 0xE800 matches the controller's secondary 0xE801 without bit 0, so
    // its shadow and floating settings apply to these ports.
    EXPECT_EQ(m->portReadByte(0xE806), 0xA0);
    EXPECT_EQ(m->portReadByte(0xE807), 0xFF);
    EXPECT_EQ(m->portReadByte(0x176), 0x7F) << "the legacy channel floats";

    ASSERT_EQ(m->usb().size(), 1u);
    UhciController& uhci = m->usb()[0];
    EXPECT_EQ(m->portReadWord(0xD004), 0x000F);
    m->portWriteWord(0xD004, 0x0005);
    // 0xD005 is the high byte of the word at 0xD004, so writing 0x01 turns 0x0005 into 0x0105 and
    // is recorded as a full word. The write to 0xD002 goes to another register and is not in the
    // list.
    m->portWriteByte(0xD005, 0x01);
    m->portWriteWord(0xD002, 0xFFFF);
    EXPECT_EQ(uhci.interruptEnableWrites(), (std::vector<uint16_t>{0x0005, 0x0105}));
    EXPECT_EQ(uhci.interruptEnable(), 0x0105);
    EXPECT_EQ(m->portReadByte(0xD020), 0xFF) << "past the controller's 32 ports";
}

TEST_F(MachineTest, ADriveOnANativeChannelKeepsItsDebugModeBetweenRuns) {
    const std::string toml = R"(
        [[controller]]
        vendor = 0x1106
        device = 0x3149
        primary = 0xE001
        [[drive]]
        controller = 1
        position = 1
        [[drive]]
        position = 1
    )";
    {
        // The inner scope destroys this machine before the second is built, so the debug window
        // can only carry over through the state file written by save.
        auto m = build(toml);
        m->drive(1, 1)->setWindow(DebugWindow::Dsp);
        m->save();
    }
    // Both drives get a line, changed or not. Both are at position 1, so the controller suffix is
    // what tells them apart; the legacy drive has none.
    EXPECT_EQ(readText(dir / "machine.toml.state"),
              "# Simulated drive state: drive <position> <ata|flash|dsp> [controller <n>]\n"
              "drive 1 dsp controller 1\ndrive 1 ata\n");
    // The same folder and name lead this build to the saved state. The line "ata" comes back as no
    // debug window.
    auto again = build(toml);
    EXPECT_EQ(again->drive(1, 1)->window(), DebugWindow::Dsp);
    EXPECT_EQ(again->drive(1)->window(), DebugWindow::None);
}

}  // namespace
}  // namespace veldrune::sim

// Debug-mode entry, the status and control waits, and the release, checked
// register by register against the simulated drive's port trace.
#include <gtest/gtest.h>

#include <functional>

#include "base/error_code.h"
#include "link/link.h"
#include "support/link_support.h"

namespace veldrune::link {
namespace {

using test::Bench;
using test::machineToml;

// Runs the debug-mode functions on simulated drives whose machine text sets what the controller
// answers and how slow it is, then compares the port trace, the console and the simulated clock.
// Esc leaves a wait as a thrown FatalError, which breakCode turns into a code to compare. Keys are
// scheduled in milliseconds while the clock and the trace count nanoseconds, and MS converts
// between them. Tests that first make port accesses of their own take a mark afterwards and
// compare from there.
constexpr uint64_t MS = 1'000'000;

// Returns the error code of a wait that is expected to throw. If run comes back normally the test
// is marked as failed, and the code returned then is just one that differs from the ERR_USER_BREAK
// the callers expect.
base::ErrorCode breakCode(const std::function<void()>& run) {
    try {
        run();
    } catch (const base::FatalError& error) {
        return error.code;
    }
    ADD_FAILURE() << "the wait returned";
    return base::ERR_PORT_REBOOT;
}

TEST(EnterDebugMode, EmptyChannelStillLooksInDebugModeAfterTheRelease) {
    // Both values contain the pattern 0x70 (0x7F & 0x70 and 0xFF & 0x70 are 0x70), so an empty
    // channel passes for a controller in debug mode. The release changes nothing there, and the
    // function returns before it sends the key.
    for (uint8_t floating : {0x7F, 0xFF}) {
        SCOPED_TRACE(int{floating});
        Bench bench(machineToml(1, "ide", "SST39SF040") + "[[channel]]\nbase = 0x170\nfloating = " +
                        std::to_string(floating) + "\n",
                    3);
        EXPECT_EQ(enterDebugMode(bench.link, FLASH_KEY), DebugEntry::StillInDebugMode);
        EXPECT_TRUE(bench.traceSince(0, bench.expect()
                                            .out(REG_DEVICE, 0xA0)
                                            .in(REG_STATUS, floating)
                                            .out(REG_CONTROL, 0x08)
                                            .out(REG_FEATURES, 0x00)
                                            .out(REG_COMMAND, 0x81)
                                            .in(REG_STATUS, floating)));
    }
}

TEST(EnterDebugMode, ControllerLeftInDebugModeIsReleasedFirst) {
    struct Case {
        const char* dialect;
        uint8_t sataStyle;
    };
    for (const Case& c : {Case{"ide", 0}, Case{"sata", 1}}) {
        SCOPED_TRACE(c.dialect);
        Bench bench(machineToml(2, c.dialect, "SST39SF040"), 2, c.sataStyle);
        // Stands for an earlier run that left the mode on: the status reads 0x70, the release
        // brings it to 0x00, and the key then goes out as to a fresh drive.
        bench.openFlashWindow();
        EXPECT_EQ(enterDebugMode(bench.link, FLASH_KEY), DebugEntry::Entered);
        test::Expect e = bench.expect();
        e.out(REG_DEVICE, 0xB0).in(REG_STATUS, 0x70);
        if (c.sataStyle == 0) e.out(REG_CONTROL, 0x08).out(REG_FEATURES, 0x00);
        e.out(REG_COMMAND, 0x81).in(REG_STATUS, 0x00).out(REG_DATA_BYTE, FLASH_KEY).out(REG_COMMAND, 0x80);
        EXPECT_TRUE(bench.traceSince(0, e));
        EXPECT_EQ(bench.drive().window(), sim::DebugWindow::Flash);
    }
}

TEST(EnterDebugMode, FlashKeyIsTwoWritesWithoutDelayOrAnswer) {
    Bench bench(machineToml(1, "ide", "SST39SF040"));
    bench.link.readyStatus = STATUS_READY_DSP;  // left by an earlier entry: the flash key keeps it
    EXPECT_EQ(enterDebugMode(bench.link, FLASH_KEY), DebugEntry::Entered);
    EXPECT_TRUE(bench.traceSince(0, bench.expect()
                                        .out(REG_DEVICE, 0xA0)
                                        .in(REG_STATUS, 0x00)
                                        .out(REG_DATA_BYTE, 0x5E)
                                        .out(REG_COMMAND, 0x80)));
    EXPECT_LT(bench.machine().nowNs(), 1 * MS) << "no delay";
    EXPECT_EQ(bench.link.readyStatus, STATUS_READY_DSP);
    EXPECT_EQ(bench.drive().window(), sim::DebugWindow::Flash);
}

TEST(EnterDebugMode, DspKeyTakesTheControllersAnswerAfter100Ms) {
    struct Case {
        uint8_t answer;
        DebugEntry result;
        uint8_t readyStatus;
        int statusReads;
    };
    // The answer is compared with 0x70 first and read again for 0x73, hence one status read in the
    // first case and two in the others. 0x50 matches neither, so readyStatus keeps its default
    // 0x70.
    const Case cases[] = {{0x70, DebugEntry::Entered, 0x70, 1},
                          {0x73, DebugEntry::Entered, 0x73, 2},
                          {0x50, DebugEntry::NoDspAnswer, 0x70, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.answer});
        Bench bench(machineToml(1, "ide", "SST39SF040", "dsp_status = " + std::to_string(c.answer) + "\n"));
        EXPECT_EQ(enterDebugMode(bench.link, DSP_KEY), c.result);
        EXPECT_EQ(bench.link.readyStatus, c.readyStatus);
        test::Expect e = bench.expect();
        e.out(REG_DEVICE, 0xA0).in(REG_STATUS, 0x00).out(REG_DATA_BYTE, 0x7E).out(REG_COMMAND, 0x80);
        for (int i = 0; i < c.statusReads; ++i) e.in(REG_STATUS, c.answer);
        EXPECT_TRUE(bench.traceSince(0, e));
        const auto& t = bench.trace();
        // Four entries come before the answer, the last being the command at index 3; entry 4 is
        // the first read after the delay. The size is asserted so that both indexes exist.
        ASSERT_EQ(t.size(), 4u + c.statusReads);
        EXPECT_GE(t[4].timeNs - t[3].timeNs, 100 * MS);
    }
}

TEST(EnterDebugMode, AnswerOf73MakesEveryLaterByteAccessWaitFor73) {
    Bench bench(machineToml(1, "ide", "SST39SF040", "dsp_status = 0x73\n"));
    bench.drive().dsp()[0x2345] = 0xC4;
    bench.drive().dsp()[0x0010] = 0x00;
    ASSERT_EQ(enterDebugMode(bench.link, DSP_KEY), DebugEntry::Entered);
    const size_t from = bench.mark();
    EXPECT_EQ(bench.link.readFlashByte(0x2345), 0xC4);
    bench.link.writeFlashByte(0x0010, 0x5A);
    EXPECT_EQ(bench.drive().dsp()[0x0010], 0x5A);
    // Built by hand with 0x73 as the ready status, the value the entry stored in the link and the
    // byte methods now wait for.
    test::Expect e(0x1F0, 0xA0, 0x73);
    e.out(REG_CONTROL, 0x15).out(REG_ADDRESS_HIGH, 0x23).out(REG_ADDRESS_LOW, 0x45).waitReady(1);
    e.out(REG_CONTROL, 0x20).out(REG_CONTROL, 0x08).in(REG_DATA_BYTE, 0xC4);
    e.out(REG_CONTROL, 0x15).out(REG_ADDRESS_HIGH, 0x00).out(REG_ADDRESS_LOW, 0x10).waitReady(1);
    e.out(REG_DATA_BYTE, 0x5A).out(REG_CONTROL, 0x20).out(REG_CONTROL, 0x40).out(REG_CONTROL, 0x42).out(REG_CONTROL, 0x01);
    EXPECT_TRUE(bench.traceSince(from, e));
}

TEST(WaitStatus, EscEndsTheWaitWithTheFreshStatusAndAUserBreak) {
    struct Case {
        uint8_t notReady;
        uint8_t expected;
        const char* message;
    };
    const Case cases[] = {{0x50, 0x70, "Status = 50, should be 70"}, {0x0A, 0x73, "Status = 0a, should be 73"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Bench bench(machineToml(1, "ide", "SST39SF040",
                                "never_ready = true\nnot_ready_status = " + std::to_string(c.notReady) + "\n"));
        bench.openFlashWindow();
        // 'A' is read and dropped, and Esc (27) ends the wait long before the 3 seconds after
        // which waitStatus prints its hint, so the console holds the message alone.
        bench.machine().scheduleKey(1, 'A');
        bench.machine().scheduleKey(2, 27);
        EXPECT_EQ(breakCode([&] { waitStatus(bench.link, c.expected); }), base::ERR_USER_BREAK);
        EXPECT_EQ(bench.machine().console(), c.message);
        EXPECT_EQ(bench.machine().keyboard().pending(), 0u) << "both keys were taken";
        EXPECT_GE(bench.machine().nowNs(), 2 * MS) << "the first key did not end the wait";
        // Every pass rewrote the select byte; the message shows one more status read.
        const auto& t = bench.trace();
        // The last three accesses are the select byte of the pass before, the poll that was not
        // ready and the read for the message. Without this check size() - 3 could wrap around.
        ASSERT_GE(t.size(), 3u);
        EXPECT_TRUE(test::traceFollows(
            t, t.size() - 3,
            bench.expect().out(REG_DEVICE, 0xA0).in(REG_STATUS, c.notReady).in(REG_STATUS, c.notReady)));
    }
}

TEST(WaitStatus, OtherKeysAreTakenAndTheWaitGoesOn) {
    Bench bench(machineToml(1, "ide", "SST39SF040", "latency_ns = 3000000\n"));
    bench.openFlashWindow();
    bench.machine().scheduleKey(1, 'x');
    bench.machine().scheduleKey(2, ' ');
    bench.link.out(REG_CONTROL, 0x15);  // an address latch: not ready for 3 ms
    const size_t from = bench.mark();
    waitStatus(bench.link, STATUS_READY);
    EXPECT_EQ(bench.machine().keyboard().pending(), 0u);
    EXPECT_GE(bench.machine().nowNs(), 3 * MS);
    EXPECT_TRUE(bench.traceSince(from, bench.expect().waitReady(100)));
    EXPECT_EQ(bench.machine().console(), "");
}

TEST(WaitControlClear, WaitsForTheMaskedBitsAndDropsKeys) {
    Bench bench(machineToml(1, "ide", "SST25VF040", "serial_read_ns = 3000000\n"));
    bench.openFlashWindow();
    bench.link.out(REG_CONTROL, 0x01);  // a block read: bit 0 set for 3 ms
    bench.machine().scheduleKey(1, 'q');
    size_t from = bench.mark();
    // 0x01 & 0x0A is 0, so a single read ends this wait before the keyboard is looked at; the key
    // is left for the second wait to drop.
    waitControlClear(bench.link, 0x0A);  // bit 0 is not in the mask
    EXPECT_TRUE(bench.traceSince(from, bench.expect().in(REG_CONTROL, 0x01)));
    from = bench.mark();
    waitControlClear(bench.link, 0x01);
    EXPECT_GE(bench.machine().nowNs(), 3 * MS);
    EXPECT_EQ(bench.machine().keyboard().pending(), 0u);
    EXPECT_TRUE(bench.traceSince(from, bench.expect().waitControl(0x01, 100)));
}

TEST(WaitControlClear, EscEndsAWaitThatNeverClears) {
    // The block read stays busy for 3600 s and waitControlClear has no time limit, so Esc at 2 ms
    // is what ends it.
    Bench bench(machineToml(1, "ide", "SST25VF040", "serial_read_ns = 3600000000000\n"));
    bench.openFlashWindow();
    bench.link.out(REG_CONTROL, 0x01);
    bench.machine().scheduleKey(1, 'q');
    bench.machine().scheduleKey(2, 27);
    EXPECT_EQ(breakCode([&] { waitControlClear(bench.link, 0x01); }), base::ERR_USER_BREAK);
    EXPECT_EQ(bench.machine().keyboard().pending(), 0u);
    EXPECT_GE(bench.machine().nowNs(), 2 * MS);
}

TEST(ReleaseDrive, StrobeResetOnlyForAParallelFlashOnAnIdeStyleDrive) {
    struct Case {
        uint8_t sataStyle;
        uint16_t writeAlgorithm;
        bool strobeReset;
    };
    // Algorithms 0 and 1 act alike on the IDE style because releaseDrive tests for 2 alone; on the
    // SATA style the algorithm makes no difference.
    const Case cases[] = {{0, 0, true}, {0, 1, true}, {0, 2, false}, {1, 0, false}, {1, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int{c.sataStyle} << " " << c.writeAlgorithm);
        Bench bench(machineToml(4, c.sataStyle ? "sata" : "ide", "SST39SF040"), 4, c.sataStyle);
        bench.openFlashWindow();
        releaseDrive(bench.link, c.writeAlgorithm);
        test::Expect e = bench.expect();
        if (c.strobeReset) e.out(REG_CONTROL, 0x08).out(REG_FEATURES, 0x00);
        e.out(REG_COMMAND, 0x81);
        EXPECT_TRUE(bench.traceSince(0, e));
        // The leave command 0x81 is enough to end the mode, also in the cases that skip the strobe
        // reset.
        EXPECT_FALSE(bench.drive().inDebugMode());
    }
}

}  // namespace
}  // namespace veldrune::link

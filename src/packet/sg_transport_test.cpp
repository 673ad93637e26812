// The SG_IO transport against a fake of the kernel's answer: what a CHECK
// CONDITION, a time-out, a transport error, a refused ioctl and a vanished
// drive become on the console and in the result, the commit's long time-out
// and its single attempt, INQUIRY.
#include "packet/sg_transport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "base/error_code.h"
#include "packet/packet_builders.h"
#include "sim/machine.h"
#include "support/fake_sg_drive.h"
#include "support/temp_dir.h"

namespace veldrune::packet {
namespace {

using testing::FakeSgDrive;
using Reply = FakeSgDrive::Reply;

// What the kernel gives back: an errno, or the SCSI, host and driver statuses.
Reply kernelAnswer(int error, uint8_t status = 0, uint16_t host = 0, uint16_t driver = 0) {
    Reply reply;
    reply.error = error;
    reply.status = status;
    reply.host = host;
    reply.driver = driver;
    return reply;
}

// The sense line prints 18 bytes as nine 16-bit words, low byte first: byte 0 (70h) gives 0070,
// the sense key in byte 2 gives 0005, byte 7 (0Ah) gives 0a00 and the code in byte 12 gives 0020.
constexpr const char* SENSE_5_20_00 = "request sense:0070 0005 0000 0a00 0000 0000 0020 0000 0000 \n";

// Joins a simulated machine, which records the console and supplies keys, to a fake drive that
// logs each request in drive.requests. Tests steer the fake through drive.override: true sends the
// reply it filled in, false leaves the request to the fake's own drive.
class SgTransportTest : public ::testing::Test {
protected:
    SgTransportTest() : m(sim::Machine::fromToml("", dir.path(), "machine.toml").value()), transport(*m, drive, "/dev/sg1") {}

    // Every request gets reply (for the packets of one opcode and mode when given).
    void answerAll(const Reply& reply, int opcode = -1, int mode = -1) {
        // The lambda outlives this call, so it captures by copy, the reply included. A mode is
        // compared with CDB byte 1, and -1 matches any value.
        drive.override = [=](const FakeSgDrive::Request& r, size_t, Reply& out) {
            if ((opcode >= 0 && r.cdb[0] != opcode) || (mode >= 0 && r.cdb[1] != mode)) return false;
            out = reply;
            return true;
        };
    }
    // The length equals the size of the fixture's buffer, 0x2000 bytes; a longer read would need a
    // larger buffer.
    bool read(uint8_t* buffer) { return packetRead(transport, 0x12000, 0x2000, buffer); }
    bool commit() { return packetDramToFlash(transport, 0, 0); }
    // The failure of an exchange that must have failed.
    PacketFailure failureOf(bool sent) const {
        // EXPECT and not ASSERT: gtest's ASSERT macros return without a value and so do not
        // compile in a function that returns one.
        EXPECT_FALSE(sent);
        return transport.lastFailure();
    }
    // Runs an action that must throw base::FatalError and gives its code. An action that returns
    // normally is recorded as a failure, and -1 goes back so that the caller's comparison still
    // has a value.
    static int fatalCode(const std::function<void()>& action) {
        try {
            action();
        } catch (const base::FatalError& error) {
            return error.code;
        }
        ADD_FAILURE() << "no fatal error";
        return -1;
    }

    // The order of these members matters: the machine is built from dir's path, and transport
    // keeps references to *m and drive, so both must be built before it and destroyed after it.
    testing::TempDir dir;
    std::unique_ptr<sim::Machine> m;
    FakeSgDrive drive;
    SgTransport transport;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(0x2000);
};

TEST_F(SgTransportTest, PacketsGoOutAsTheyAreWithTheirDataAndTimeOuts) {
    std::vector<uint8_t> image(0x2000, 0x5A);
    drive.flash[0x12000] = 0xA5;
    ASSERT_TRUE(packetWriteDram(transport, 0x10000, 0x2000, image.data()));
    // The read has to come before the commit, which copies DRAM over the flash and would replace
    // the A5h marker at 0x12000.
    ASSERT_TRUE(read(buffer.data()));
    ASSERT_TRUE(commit());
    EXPECT_EQ(buffer[0], 0xA5);
    EXPECT_EQ(drive.dram[0x10000], 0x5A);

    // ASSERT, because the lines below index the three requests.
    ASSERT_EQ(drive.requests.size(), 3u);
    const auto& write = drive.requests[0];
    // Offset and length are three bytes each, high byte first: 0x10000 is 01 00 00 in bytes 3-5
    // and 0x2000 is 00 20 00 in bytes 6-8.
    EXPECT_EQ(write.cdb, (std::vector<uint8_t>{0x3B, 0x06, 0, 0x01, 0, 0, 0, 0x20, 0, 0, 0, 0}));
    EXPECT_EQ(write.direction, SG_DXFER_TO_DEV);
    EXPECT_EQ(write.length, 0x2000u);
    EXPECT_EQ(write.timeoutMs, PACKET_TIMEOUT_MS);
    EXPECT_EQ(drive.requests[1].direction, SG_DXFER_FROM_DEV);
    const auto& copy = drive.requests[2];
    EXPECT_EQ(copy.cdb, (std::vector<uint8_t>(DRAM_COMMIT_PACKET.begin(), DRAM_COMMIT_PACKET.end())));
    EXPECT_EQ(copy.direction, SG_DXFER_NONE);
    EXPECT_EQ(copy.length, 0u);
    EXPECT_EQ(copy.timeoutMs, COMMIT_TIMEOUT_MS);
    // A floor for the constant itself: the check above would still pass if someone shortened it.
    EXPECT_GE(COMMIT_TIMEOUT_MS, 5u * 60 * 1000);
    // The fake's commit runs two seconds: one dot for each.
    EXPECT_EQ(m->console(), "..");
}

TEST_F(SgTransportTest, CheckConditionGivesCheckBitAndTheSenseLineAndIsRepeatedBoundedly) {
    drive.standardDrive = true;
    EXPECT_FALSE(read(buffer.data()));
    std::string expected;
    // The console must show one refusal and one sense line per attempt. The closing line spells
    // out 3, so a change of PACKET_ATTEMPTS has to change that text too.
    for (int i = 0; i < PACKET_ATTEMPTS; ++i) expected += std::string("Check Bit\n") + SENSE_5_20_00;
    EXPECT_EQ(m->console(), expected + "packet rejected 3 times\n");
    // The sense data came with each refusal, so the log holds only the packet and its repeats and
    // no sense packet.
    ASSERT_EQ(drive.requests.size(), size_t{PACKET_ATTEMPTS});
    for (const auto& r : drive.requests) EXPECT_EQ(r.cdb, drive.requests[0].cdb);
}

TEST_F(SgTransportTest, ARefusalThatClearsIsFollowedByTheSamePacketAgain) {
    // Unit attention after a reset (6/29/00), once.
    drive.override = [](const FakeSgDrive::Request&, size_t index, Reply& reply) {
        // Only the first request is refused; the repeat reaches the fake's own drive and reads the
        // flash.
        if (index > 0) return false;
        reply = FakeSgDrive::invalidOpcode();
        reply.sense[2] = 0x06;
        reply.sense[12] = 0x29;
        return true;
    };
    drive.flash[0x12000] = 0x42;
    EXPECT_TRUE(read(buffer.data()));
    EXPECT_EQ(buffer[0], 0x42);
    // The changed bytes show up in place: sense[2] = 06h prints as 0006 and sense[12] = 29h as
    // 0029.
    EXPECT_EQ(m->console(), "Check Bit\nrequest sense:0070 0006 0000 0a00 0000 0000 0029 0000 0000 \n");
    EXPECT_EQ(drive.requests.size(), 2u);
}

TEST_F(SgTransportTest, SenseDataTheKernelDidNotFetchAreAskedForWithTheSensePacket) {
    drive.override = [](const FakeSgDrive::Request& r, size_t index, Reply& reply) {
        // A CHECK CONDITION that carries no sense bytes is what makes requestSense() send a packet
        // of its own.
        if (index == 0) {
            reply.status = 0x02;  // no sense data with it
            return true;
        }
        if (r.cdb[0] != 0x03) return false;
        reply = FakeSgDrive::invalidOpcode();  // the sense packet itself answers with data
        reply.status = 0;
        return false;
    };
    EXPECT_TRUE(read(buffer.data()));
    // In order: the refused read, the sense packet, and the read again, which succeeds.
    ASSERT_EQ(drive.requests.size(), 3u);
    EXPECT_EQ(drive.requests[1].cdb, (std::vector<uint8_t>(SENSE_PACKET.begin(), SENSE_PACKET.end())));
    EXPECT_EQ(drive.requests[1].direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(drive.requests[1].length, 18u);
    // The fake's drive answers the sense packet as it answers any unknown
    // command: nothing moved, so the line holds nine zero words.
    EXPECT_EQ(m->console(), "Check Bit\nrequest sense:0000 0000 0000 0000 0000 0000 0000 0000 0000 \n");
}

struct TimeOutCase {
    const char* name;
    Reply reply;
};

// Each test of this suite runs once for every case listed below, on a fresh fixture.
class TimeOuts : public SgTransportTest, public ::testing::WithParamInterface<TimeOutCase> {};

TEST_P(TimeOuts, EndTheExchangeAfterOneAttemptWithDotsWhileItRan) {
    Reply reply = GetParam().reply;
    // GetParam() is const, so the running time is set on a copy. Three seconds of waiting must
    // print three dots ahead of the time-out line.
    reply.seconds = 3;
    answerAll(reply);
    EXPECT_FALSE(read(buffer.data()));
    EXPECT_EQ(m->console(), "...Wait command ready timeout\n");
    // Unlike a CHECK CONDITION, a time-out is not followed by a repeat.
    EXPECT_EQ(drive.requests.size(), 1u);
}

TEST_P(TimeOuts, OfTheCommitLeaveTheFlashInAnUnknownStateAndNoSecondCommit) {
    Reply reply = GetParam().reply;
    reply.seconds = 2;
    answerAll(reply);
    // The same time-out that merely fails a read leaves open how far the copy got, so the commit
    // reports CopyUnknown and adds a second line after the usual one.
    EXPECT_EQ(failureOf(commit()), PacketFailure::CopyUnknown);
    EXPECT_EQ(m->console(),
              "..Wait command ready timeout\nThe drive's flash is in an unknown state: its copy from DRAM did not "
              "come to a known end\n");
    EXPECT_EQ(drive.requests.size(), 1u);
}


// A time-out can arrive as a host status, a driver status or an errno, and all three must look the
// same to the user. The lambda appends the case name to the test name, so a failure shows which
// route broke.
INSTANTIATE_TEST_SUITE_P(SgTransport, TimeOuts,
                         ::testing::Values(TimeOutCase{"HostTimeOut", kernelAnswer(0, 0, 0x03)},
                                           TimeOutCase{"DriverTimeOut", kernelAnswer(0, 0, 0, 0x06)},
                                           TimeOutCase{"IoctlTimedOut", kernelAnswer(ETIMEDOUT)}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    Reply reply;
    const char* line;
};

// Errors that are neither a refusal by the drive nor a time-out: the exchange ends at once, with a
// line that names the device and the status.
class TransportErrors : public SgTransportTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TransportErrors, FailTheExchangeWithOneLineAndNoRepeat) {
    answerAll(GetParam().reply);
    EXPECT_FALSE(read(buffer.data()));
    EXPECT_EQ(m->console(), std::string("/dev/sg1: ") + GetParam().line + "\n");
    EXPECT_EQ(drive.requests.size(), 1u);
}

TEST_P(TransportErrors, DuringTheCommitLeaveTheFlashInAnUnknownState) {
    answerAll(GetParam().reply);
    EXPECT_EQ(failureOf(commit()), PacketFailure::CopyUnknown);
    // Only the added line is looked for here; the exact text of the error line is covered by the
    // test above.
    EXPECT_NE(m->console().find("The drive's flash is in an unknown state"), std::string::npos);
    EXPECT_EQ(drive.requests.size(), 1u);
}


// Statuses print as two hex digits. DriveBusy is a SCSI status other than CHECK CONDITION, so it
// is treated as an error and brings no sense line.
INSTANTIATE_TEST_SUITE_P(
    SgTransport, TransportErrors,
    ::testing::Values(FailureCase{"HostError", kernelAnswer(0, 0, 0x07), "transport error, host status 07h"},
                      FailureCase{"BusReset", kernelAnswer(0, 0, 0x08), "transport error, host status 08h"},
                      FailureCase{"DriverError", kernelAnswer(0, 0, 0, 0x04), "transport error, driver status 04h"},
                      FailureCase{"DriveBusy", kernelAnswer(0, 0x08), "the drive answered status 08h"},
                      FailureCase{"IoctlError", kernelAnswer(EIO), "SG_IO failed: Input/output error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SgTransportTest, ShortDataFailTheExchange) {
    Reply reply;
    // A residue of 100 on a transfer of 0x2000 bytes means that 8092 of 8192 moved. The status is
    // good, so the residue alone has to fail the exchange.
    reply.resid = 100;
    answerAll(reply);
    EXPECT_FALSE(read(buffer.data()));
    std::vector<uint8_t> image(0x2000);
    EXPECT_FALSE(packetWriteDram(transport, 0, 0x2000, image.data()));
    // The wording depends on the direction of the data: "receive" for the read, "outport" for the
    // write.
    EXPECT_EQ(m->console(), "receive data short by 100 bytes\noutport data short by 100 bytes\n");
}

// A refusal is a known end, the drive having declined the copy, so the commit may be repeated and
// nothing is said about an unknown state.
TEST_F(SgTransportTest, ACommitRefusedWithCheckConditionIsRepeatedLikeAnyPacket) {
    answerAll(FakeSgDrive::invalidOpcode(), 0x3B, 0x07);
    EXPECT_FALSE(commit());
    EXPECT_EQ(drive.countOf(0x3B, 0x07), size_t{PACKET_ATTEMPTS});
    EXPECT_EQ(m->console().find("unknown state"), std::string::npos);
}

struct GoneCase {
    const char* name;
    Reply reply;
    const char* reason;
};

// Answers that mean the device no longer exists. Host status 01h belongs here, while 07h and 08h
// count as transport errors.
class VanishedDrive : public SgTransportTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(VanishedDrive, FailsWithOneLineAndNothingSentAfter) {
    answerAll(GetParam().reply);
    EXPECT_EQ(failureOf(read(buffer.data())), PacketFailure::DeviceGone);
    EXPECT_EQ(m->console(), std::string("/dev/sg1: the drive is gone (") + GetParam().reason + ")\n");
    EXPECT_EQ(drive.requests.size(), 1u);
}

TEST_P(VanishedDrive, DuringTheCommitLeavesTheFlashInAnUnknownState) {
    answerAll(GetParam().reply);
    // The commit still prints why the exchange ended, but its failure is CopyUnknown and not
    // DeviceGone: the state of the flash matters more than the reason.
    EXPECT_EQ(failureOf(commit()), PacketFailure::CopyUnknown);
    EXPECT_EQ(m->console(), std::string("/dev/sg1: the drive is gone (") + GetParam().reason +
                                ")\nThe drive's flash is in an unknown state: its copy from DRAM did not come to a "
                                "known end\n");
}

INSTANTIATE_TEST_SUITE_P(SgTransport, VanishedDrive,
                         ::testing::Values(GoneCase{"NoDevice", kernelAnswer(ENODEV), "No such device"},
                                           GoneCase{"NoAddress", kernelAnswer(ENXIO), "No such device or address"},
                                           GoneCase{"NoConnect", kernelAnswer(0, 0, 0x01), "host status 01h"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SgTransportTest, WriteBufferWithoutPermissionFailsWithOneLine) {
    for (int error : {EPERM, EACCES}) {
        // Console text and requests pile up within one test, so both are emptied before the second
        // errno is tried; otherwise the exact comparisons would see the first round as well.
        m->clearConsole();
        drive.requests.clear();
        // Only opcode 3Bh is refused, and the message must name that opcode and the text of the
        // errno in hand.
        answerAll(kernelAnswer(error), 0x3B);
        std::vector<uint8_t> image(0x2000);
        EXPECT_EQ(failureOf(packetWriteDram(transport, 0, 0x2000, image.data())), PacketFailure::NoPermission);
        EXPECT_EQ(m->console(), "/dev/sg1: no permission to send command 3Bh (" + std::string(std::strerror(error)) +
                                    "): the kernel passes it only for a privileged user (root, or CAP_SYS_RAWIO)\n");
        EXPECT_EQ(drive.requests.size(), 1u);
    }
}

TEST_F(SgTransportTest, EscWhileThePacketRunsEndsTheRunOnceItIsBack) {
    m->scheduleKey(0, platform::KEY_ESC);
    Reply slow;
    slow.seconds = 2;
    answerAll(slow, 0x3B, 0x02);
    // Esc ends the run with a thrown fatal error, not with a false result, and the single request
    // shows that the packet is neither cut off nor sent again.
    EXPECT_EQ(fatalCode([&] { read(buffer.data()); }), base::ERR_USER_BREAK);
    EXPECT_EQ(drive.requests.size(), 1u);
}

TEST_F(SgTransportTest, EscDuringTheCommitCannotStopIt) {
    m->scheduleKey(0, platform::KEY_ESC);
    EXPECT_TRUE(commit());
    // The copy runs two seconds. Esc is noticed at the first dot, the notice appears once, and the
    // second dot shows that the wait went on.
    EXPECT_EQ(m->console(), ".\nThe drive is copying its DRAM into its flash: this cannot be stopped\n.");
    // Equal contents prove that the copy ran to its end despite the key.
    EXPECT_EQ(drive.flash, drive.dram);
}

TEST_F(SgTransportTest, InquiryGivesTheIdentityTrimmed) {
    // The text fills fields of 8, 16 and 4 characters without separators. The product takes
    // fifteen characters and one blank, and that blank must be trimmed.
    drive.identity = "HL-DT-STDVDRAM GH24NSD1 LG01";
    const DriveIdentity id = transport.identify().value();
    EXPECT_EQ(id.vendor, "HL-DT-ST");
    EXPECT_EQ(id.product, "DVDRAM GH24NSD1");
    EXPECT_EQ(id.revision, "LG01");
    ASSERT_EQ(drive.requests.size(), 1u);
    // The allocation length of 36 covers bytes 0-35, exactly up to the end of the revision.
    EXPECT_EQ(drive.requests[0].cdb, (std::vector<uint8_t>{0x12, 0, 0, 0, 36, 0}));
}

TEST_F(SgTransportTest, ADeviceThatIsNoMmcDriveIsRefusedWithOneLine) {
    drive.deviceType = 0x00;  // a disk
    EXPECT_FALSE(transport.identify());
    EXPECT_EQ(transport.lastFailure(), PacketFailure::NotMmc);
    EXPECT_EQ(m->console(), "/dev/sg1 is not an MMC drive: INQUIRY device type 00h, not 05h\n");

    m->clearConsole();
    // A device that does not know the ioctl at all gets the same failure as a disk, but the line
    // gives the other reason.
    answerAll(kernelAnswer(ENOTTY));
    EXPECT_FALSE(transport.identify());
    EXPECT_EQ(transport.lastFailure(), PacketFailure::NotMmc);
    EXPECT_EQ(m->console(),
              "/dev/sg1 is not an MMC drive: it takes no SCSI commands (Inappropriate ioctl for device)\n");
}

}  // namespace
}  // namespace veldrune::packet

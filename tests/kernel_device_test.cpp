// UR and UW on a drive named by its kernel device, through the whole tool: the
// images into the drive and back, the drive's identity before anything is
// sent, the debug-mode commands refused, and each way the device can fail the
// run. The device is a fake of the kernel's SG_IO; the simulated PC gives the
// console and shows that no port is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "support/fake_sg_drive.h"
#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

// Each test gives the simulated PC an opener for a fake drive, runs the whole tool with one
// command line, then compares the exit status, the console text and the requests the fake
// recorded. To make the device fail, a test sets an override that is asked about a request by its
// index: true makes its reply the answer, false leaves the request to the fake. Request 0 is the
// INQUIRY, and with no backup the upload follows at eight packets for a bank of 64 KB, so an index
// picks one exact moment of the update.
constexpr uint32_t BANK = 0x10000;

// Counts matches that do not overlap, since each search starts behind the last match. The searched
// text must not be empty: the step would then be 0 and the loop would find the same place for
// ever.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class KernelDevice : public ::testing::Test {
protected:
    // The body runs after all members are built, so the drive exists here although it is declared
    // last. Only /dev/sr0 is given to the opener; another path is a device that does not exist.
    // The trace is kept from the start because expectNoPortTouched reads it.
    KernelDevice() {
        pc.setKernelDevices(drive.opener("/dev/sr0"));
        pc.keepTrace();
    }

    // The run touched no port of the simulated PC and left interrupts on.
    void expectNoPortTouched() {
        EXPECT_TRUE(pc.machine().trace().entries().empty());
        EXPECT_TRUE(pc.machine().interruptsEnabled());
    }

    NoBackup noBackup;  // request numbers count from the first packet of the upload
    SimulatedPc pc{""};
    FakeSgDrive drive;
};

TEST_F(KernelDevice, UpdateAndReadBackThroughTheKernel) {
    // Four banks fill the whole flash of the fake, so the flash can be compared with the image
    // without cutting a part out of it.
    const std::vector<uint8_t> image = patternBytes(4 * BANK, 5);
    writeBytes(pc.path("FW.BIN"), image);
    ToolResult uw = pc.run("/dev/sr0 uw FW.BIN");
    ASSERT_EQ(uw.status, 0) << uw.console;
    EXPECT_TRUE(sameBytes(drive.flash, image));
    // The drive is shown before the first packet, then the plan; no port line for it.
    EXPECT_NE(uw.console.find("\nDevice: /dev/sr0\nDrive: VELDRUNE FAKE DVD-RW 1.00\n\nPlan: "), std::string::npos)
        << uw.console;
    EXPECT_NE(uw.console.find("  backup: none (VELDRUNE_NO_BACKUP=1)\n  time: about 25 s on a typical drive\n"
                              "process HOST to DRAM\nBank 0 "),
              std::string::npos)
        << uw.console;
    EXPECT_EQ(uw.console.find("Port:"), std::string::npos);
    // Eight packets a bank give the steps: packet n prints n * 100 / 8 without the fraction, so 1
    // gives 12, 3 gives 37 and 8 gives 100.
    EXPECT_NE(uw.console.find("Bank 3 12%25%37%50%62%75%87%100% completed\nprocess DRAM to FLASH\n..\n"),
              std::string::npos)
        << uw.console;
    EXPECT_EQ(drive.requests.front().cdb[0], 0x12);
    // Four banks of eight packets are 32 requests of 3Bh with mode 6, which fill the DRAM. The
    // single request with mode 7 is the commit that copies the DRAM into the flash.
    EXPECT_EQ(drive.countOf(0x3B, 0x06), 32u);
    EXPECT_EQ(drive.countOf(0x3B, 0x07), 1u);
    expectNoPortTouched();

    ToolResult ur = pc.run("/dev/sr0 ur /B BACK.BIN");
    ASSERT_EQ(ur.status, 0) << ur.console;
    EXPECT_TRUE(sameBytes(pc.bytes("BACK.BIN"), image));
    EXPECT_EQ(count(ur.console, " completed\n"), 4u);
    expectNoPortTouched();
}

TEST_F(KernelDevice, AStandardDriveRefusesThePacketsBoundedly) {
    drive.standardDrive = true;
    ToolResult ur = pc.run("/dev/sr0 ur OUT.HEX");
    EXPECT_EQ(ur.status, 248) << ur.console;  // fail to read flash
    // The sense bytes are printed as 16-bit words, low byte first. 0070 is the fixed format, 0005
    // the sense key for an illegal request, and 0020 holds byte 12, the code for an unknown
    // operation code. Three copies of the text show that the packet was tried three times and then
    // given up.
    EXPECT_EQ(count(ur.console, "Check Bit\nrequest sense:0070 0005 0000 0a00 0000 0000 0020 0000 0000 \n"), 3u);
    EXPECT_NE(ur.console.find("packet rejected 3 times\n\nERR:fail to read flash!\n"), std::string::npos)
        << ur.console;

    writeBytes(pc.path("ONE.BIN"), patternBytes(BANK, 2));
    // The counts below must cover the update alone, so the requests of the read before it are
    // dropped.
    drive.requests.clear();
    ToolResult uw = pc.run("/dev/sr0 uw ONE.BIN");
    EXPECT_EQ(uw.status, 247) << uw.console;
    // Ten upload passes of one refused packet each; never a commit.
    EXPECT_EQ(drive.countOf(0x3B, 0x06), 30u);
    EXPECT_EQ(drive.countOf(0x3B, 0x07), 0u);
    expectNoPortTouched();
}

// One command line that must be refused: name becomes the end of the test's name, and word is the
// command as the refusal has to print it. A line with a file and no command word must be refused
// as W.
struct RefusedCommand {
    const char* name;
    const char* line;
    const char* word;
};

class DebugModeCommands : public KernelDevice, public ::testing::WithParamInterface<RefusedCommand> {};

TEST_P(DebugModeCommands, AreRefusedOnAKernelDeviceWithOneLine) {
    ToolResult result = pc.run(GetParam().line);
    EXPECT_EQ(result.status, 4);
    EXPECT_NE(result.console.find(std::string("\nDevice: /dev/sg1\n") + GetParam().word +
                                  " needs the task-file ports of an IDE or native-mode channel; /dev/sg1 is reached "
                                  "through the kernel, where only UR and UW work\n"),
              std::string::npos)
        << result.console;
    EXPECT_TRUE(result.console.ends_with("work\n")) << result.console;
    // The opener does not know /dev/sg1, so an attempt to open it would end as a missing device
    // with status 9. Status 4, the refusal text and no open together show that the command is
    // judged before the device is tried.
    EXPECT_EQ(drive.opens, 0);
    expectNoPortTouched();
}

INSTANTIATE_TEST_SUITE_P(KernelDevice, DebugModeCommands,
                         ::testing::Values(RefusedCommand{"Read", "/dev/sg1 r FW.HEX", "R"},
                                           RefusedCommand{"Write", "/dev/sg1 w FW.HEX", "W"},
                                           RefusedCommand{"NoCommandWord", "/dev/sg1 FW.HEX", "W"},
                                           RefusedCommand{"Erase", "/dev/sg1 e", "E"},
                                           RefusedCommand{"Check", "/dev/sg1 c", "C"},
                                           RefusedCommand{"IceRead", "/dev/sg1 sr FW.HEX", "SR"},
                                           RefusedCommand{"IceWrite", "/dev/sg1 sw FW.HEX", "SW"},
                                           RefusedCommand{"DspRead", "/dev/sg1 dr DSP.TXT", "DR"},
                                           RefusedCommand{"DspWrite", "/dev/sg1 dw DSP.TXT", "DW"}),
                         [](const auto& info) { return std::string(info.param.name); });

// One way for a device to be unusable. An openError of 0 lets the open succeed, and deviceType is
// what the INQUIRY then reports, 5 being an MMC drive. The Missing case needs no error number: its
// path is simply not the one the opener knows.
struct DeviceFault {
    const char* name;
    const char* path;
    int openError;
    uint8_t deviceType;
    int status;
    const char* line;
};

class UnusableDevice : public KernelDevice, public ::testing::WithParamInterface<DeviceFault> {};

TEST_P(UnusableDevice, EndsTheRunWithOneLineBeforeAnyPacket) {
    const DeviceFault& fault = GetParam();
    // This replaces the opener of the fixture, which opens without an error.
    pc.setKernelDevices(drive.opener("/dev/sr0", fault.openError));
    drive.deviceType = fault.deviceType;
    writeBytes(pc.path("ONE.BIN"), patternBytes(BANK, 2));
    ToolResult result = pc.run(std::string(fault.path) + " uw ONE.BIN");
    EXPECT_EQ(result.status, fault.status);
    EXPECT_TRUE(result.console.ends_with(std::string("\n") + fault.line + "\n")) << result.console;
    // Counted without a mode, so neither a packet for the DRAM nor a commit may have been sent.
    // The INQUIRY is allowed, as the ADisk case needs its answer to refuse the device.
    EXPECT_EQ(drive.countOf(0x3B), 0u);
    expectNoPortTouched();
}

INSTANTIATE_TEST_SUITE_P(
    KernelDevice, UnusableDevice,
    ::testing::Values(
        DeviceFault{"Missing", "/dev/sr9", 0, 5, 9, "/dev/sr9: no such device (No such file or directory)"},
        DeviceFault{"NoPermission", "/dev/sr0", EACCES, 5, 10,
                    "/dev/sr0: no permission to open the device (Permission denied): run as root or as a member of "
                    "its group"},
        DeviceFault{"NoDriver", "/dev/sr0", ENXIO, 5, 9, "/dev/sr0: no such device (No such device or address)"},
        DeviceFault{"ADisk", "/dev/sr0", 0, 0, 11, "/dev/sr0 is not an MMC drive: INQUIRY device type 00h, not 05h"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelDevice, NoKernelDevicesOnTheSimulatedPc) {
    // An empty opener stands for a machine without kernel devices at all. The status is 9, as for
    // a missing device, but the line gives the different cause.
    pc.setKernelDevices({});
    ToolResult result = pc.run("/dev/sr0 ur OUT.HEX");
    EXPECT_EQ(result.status, 9);
    EXPECT_TRUE(result.console.ends_with("\n/dev/sr0: this machine has no kernel devices\n")) << result.console;
}

TEST_F(KernelDevice, ADriveUnpluggedDuringTheReadEndsTheRunAndNothingIsSentAfter) {
    drive.override = [](const FakeSgDrive::Request&, size_t index, FakeSgDrive::Reply& reply) {
        // Requests 0 to 4 are answered by the fake and request 5 fails. The failing request is
        // recorded too, so exactly 6 in the list means that nothing followed it.
        if (index < 5) return false;
        reply.error = ENODEV;
        return true;
    };
    ToolResult result = pc.run("/dev/sr0 ur OUT.HEX");
    EXPECT_EQ(result.status, 12);
    EXPECT_TRUE(result.console.ends_with("Reading.....50%/dev/sr0: the drive is gone (No such device)\n"))
        << result.console;
    EXPECT_EQ(drive.requests.size(), 6u);
}

TEST_F(KernelDevice, ADriveUnpluggedDuringTheUploadEndsTheUpdateWithoutARepeatOrACopy) {
    drive.override = [](const FakeSgDrive::Request& r, size_t index, FakeSgDrive::Reply& reply) {
        // Request 0 is the INQUIRY and requests 1 and 2 are the first two packets, which explains
        // the 12% and 25% on the console. The third packet fails as request 3, and a total of 4
        // shows that it was neither repeated nor followed by a new upload pass.
        if (r.cdb[0] != 0x3B || index < 3) return false;
        reply.error = ENODEV;
        return true;
    };
    writeBytes(pc.path("ONE.BIN"), patternBytes(BANK, 2));
    ToolResult result = pc.run("/dev/sr0 uw ONE.BIN");
    EXPECT_EQ(result.status, 12);
    EXPECT_TRUE(result.console.ends_with("Bank 0 12%25%/dev/sr0: the drive is gone (No such device)\n"))
        << result.console;
    EXPECT_EQ(drive.requests.size(), 4u);
    EXPECT_EQ(drive.countOf(0x3B, 0x07), 0u);
}

TEST_F(KernelDevice, WriteBufferNotPermittedEndsTheUpdateAtTheFirstPacket) {
    drive.override = [](const FakeSgDrive::Request& r, size_t, FakeSgDrive::Reply& reply) {
        if (r.cdb[0] != 0x3B) return false;
        // EPERM is the kernel refusing to pass the command on, not an answer of the drive.
        // Repeating cannot change that, so the run ends after the INQUIRY and one packet, without
        // the three tries a rejected packet gets.
        reply.error = EPERM;
        return true;
    };
    writeBytes(pc.path("ONE.BIN"), patternBytes(BANK, 2));
    ToolResult result = pc.run("/dev/sr0 uw ONE.BIN");
    EXPECT_EQ(result.status, 10);
    EXPECT_TRUE(result.console.ends_with("Bank 0 /dev/sr0: no permission to send command 3Bh (Operation not "
                                         "permitted): the kernel passes it only for a privileged user (root, or "
                                         "CAP_SYS_RAWIO)\n"))
        << result.console;
    EXPECT_EQ(drive.requests.size(), 2u);
}

TEST_F(KernelDevice, ACommitThatTimesOutIsNeverSentAgain) {
    drive.override = [](const FakeSgDrive::Request& r, size_t, FakeSgDrive::Reply& reply) {
        if (r.cdb[0] != 0x3B || r.cdb[1] != 0x07) return false;
        // Host status 3 is the kernel's time-out. The override answers in place of the fake, so no
        // copy is made here, and the tool cannot tell whether one was.
        reply.host = 0x03;
        reply.seconds = 3;
        return true;
    };
    writeBytes(pc.path("ONE.BIN"), patternBytes(BANK, 2));
    ToolResult result = pc.run("/dev/sr0 uw ONE.BIN");
    EXPECT_EQ(result.status, 247);
    EXPECT_TRUE(result.console.ends_with(
        "process DRAM to FLASH\n...Wait command ready timeout\nThe drive's flash is in an unknown state: its copy "
        "from DRAM did not come to a known end\n\nERR:fail to write flash!\nThe flash is in an unknown state: the "
        "drive was copying its DRAM into it. Do not switch the drive off or restart it before a write succeeds. "
        "Write it again with: veldrune /dev/sr0 uw ONE.BIN\n"))
        << result.console;
    // A second commit could meet a drive that is still copying, so one request is the limit. The
    // console must not speak of a reboot either, because the DRAM and a running copy may be all
    // that can still complete the flash.
    EXPECT_EQ(drive.countOf(0x3B, 0x07), 1u);
    EXPECT_EQ(result.console.find("REBOOT"), std::string::npos);
}

// The drive resets (a bus reset, a USB bridge that reconnects): its DRAM is
// lost and the next packet finds a unit attention. The upload starts again
// from its first bank; the commit runs once, after a complete upload.
TEST_F(KernelDevice, AResetDuringTheUpdateSendsTheWholeImageAgainBeforeTheOneCommit) {
    struct Case {
        const char* name;
        // With request 0 as the INQUIRY, bank 0 takes requests 1 to 8 and bank 1 takes 9 to 16.
        // Index 9 is thus the first packet of bank 1, and 17 is the commit.
        size_t resetBefore;  // index of the request that finds the unit attention
    };
    for (const Case& c : {Case{"before bank 1", 9}, Case{"before the commit", 17}}) {
        SCOPED_TRACE(c.name);
        FakeSgDrive fresh;
        // Without this the second case would start with the image of the first already in the
        // DRAM. Clearing the requests makes the index start at 0 again for the new run.
        drive.dram = fresh.dram;
        drive.requests.clear();
        // The case is captured by value because the override stays in the drive after this pass of
        // the loop has ended.
        drive.override = [this, c](const FakeSgDrive::Request&, size_t index, FakeSgDrive::Reply& reply) {
            if (index != c.resetBefore) return false;
            // Zeros take the place of the lost DRAM, so going on from bank 1 would commit a bank 0
            // full of zeros and fail the comparison of the flash.
            std::fill(drive.dram.begin(), drive.dram.end(), 0x00);
            reply = FakeSgDrive::invalidOpcode();
            // The ready-made refusal is in fixed format, where byte 2 is the sense key and byte 12
            // the additional code. 06h with 29h turns it into the unit attention after a reset.
            reply.sense[2] = 0x06;
            reply.sense[12] = 0x29;
            return true;
        };
        const std::vector<uint8_t> image = patternBytes(2 * BANK, 5);
        writeBytes(pc.path("TWO.BIN"), image);
        ToolResult result = pc.run("/dev/sr0 uw TWO.BIN");
        ASSERT_EQ(result.status, 0) << result.console;
        EXPECT_NE(result.console.find("The drive was reset: what its DRAM held is lost, the upload starts again\n"
                                      "Bank 0 "),
                  std::string::npos)
            << result.console;
        EXPECT_TRUE(sameBytes(std::vector<uint8_t>(drive.flash.begin(), drive.flash.begin() + 2 * BANK), image));
        // Requests: INQUIRY, the packets until the reset, the refused one, 16
        // DRAM packets and the commit that ran.
        ASSERT_EQ(drive.requests.size(), c.resetBefore + 1 + 16 + 1);
        EXPECT_EQ(drive.requests.back().cdb[1], 0x07);
        // When the reset meets the commit itself, the refused request counts as well, which makes
        // two with mode 7 although only the last one ran.
        EXPECT_EQ(drive.countOf(0x3B, 0x07), c.resetBefore == 17 ? 2u : 1u);
    }
}


// A reset the kernel handled itself: its unit attention may come in
// descriptor format, or not at all (the kernel's error handling took it).
// Either way the DRAM may be lost and the upload starts again from bank 0.
TEST_F(KernelDevice, ARefusedDramPacketWithoutProofThatTheDramKeptRestartsTheUpload) {
    struct Case {
        const char* name;
        std::vector<uint8_t> sense;
    };
    // Descriptor format starts with 72h and has the sense key in byte 1 and the additional code in
    // byte 2, not in bytes 2 and 12. A reader that knows only the fixed format would miss this
    // reset.
    for (const Case& c : {Case{"descriptor sense", {0x72, 0x06, 0x29, 0x00, 0, 0, 0, 0}}, Case{"no sense", {}}}) {
        SCOPED_TRACE(c.name);
        // A whole new fake clears flash, DRAM, requests and the count of copies. It is assigned to
        // the same object, so the opener given in the fixture still reaches it.
        drive = FakeSgDrive();
        drive.override = [this, c](const FakeSgDrive::Request&, size_t index, FakeSgDrive::Reply& reply) {
            // Request 12 is the fourth packet of bank 1, so the loss comes in the middle of a
            // bank.
            if (index != 12) return false;
            drive.loseDram();
            reply = FakeSgDrive::checkCondition(c.sense);
            return true;
        };
        const std::vector<uint8_t> image = patternBytes(2 * BANK, 6);
        writeBytes(pc.path("TWO.BIN"), image);
        ToolResult result = pc.run("/dev/sr0 uw TWO.BIN");
        ASSERT_EQ(result.status, 0) << result.console;
        EXPECT_EQ(count(result.console, "Bank 0 "), 2u) << result.console;
        EXPECT_TRUE(sameBytes(std::vector<uint8_t>(drive.flash.begin(), drive.flash.begin() + 2 * BANK), image));
        EXPECT_EQ(drive.copies, 1);
    }
}

TEST_F(KernelDevice, ACopyThatEndsWithARecoveredErrorHasWrittenTheFlash) {
    drive.override = [this](const FakeSgDrive::Request& r, size_t, FakeSgDrive::Reply& reply) {
        if (r.cdb[0] != 0x3B || r.cdb[1] != 0x07) return false;
        // An override that returns true replaces the fake's own handling, so the copy has to be
        // done here before the error is reported.
        ++drive.copies;
        drive.flash = drive.dram;
        // Sense key 1 means that the command completed after a recovery, though it still arrives
        // as a check condition. The codes 17h and 01h are printed as the word 0117.
        reply = FakeSgDrive::checkCondition(FakeSgDrive::fixedSense(0x01, 0x17, 0x01));
        return true;
    };
    const std::vector<uint8_t> image = patternBytes(BANK, 7);
    writeBytes(pc.path("ONE.BIN"), image);
    ToolResult result = pc.run("/dev/sr0 uw ONE.BIN");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_NE(result.console.find("request sense:0070 0001 0000 0a00 0000 0000 0117 0000 0000 \n"
                                  "The drive recovered from an error: the command completed\n"),
              std::string::npos)
        << result.console;
    EXPECT_EQ(result.console.find("unknown state"), std::string::npos) << result.console;
    EXPECT_EQ(drive.countOf(0x3B, 0x07), 1u);
    EXPECT_TRUE(sameBytes(std::vector<uint8_t>(drive.flash.begin(), drive.flash.begin() + BANK), image));
}

// UW through the kernel saves the flash first and keeps the journal too.
TEST(KernelDeviceBackup, TheFlashIsSavedFirstAndTheJournalNamesTheDevice) {
    // The fixture is not used because its NoBackup would suppress the saving of the flash tested
    // here.
    SimulatedPc pc("");
    FakeSgDrive drive;
    pc.setKernelDevices(drive.opener("/dev/sr0"));
    drive.flash = patternBytes(FakeSgDrive::MEMORY_SIZE, 8);
    const std::vector<uint8_t> before = drive.flash;
    drive.override = [](const FakeSgDrive::Request& r, size_t, FakeSgDrive::Reply& reply) {
        if (r.cdb[0] != 0x3B || r.cdb[1] != 0x07) return false;
        reply.host = 0x03;  // the copy timed out
        return true;
    };
    writeBytes(pc.path("ONE.BIN"), patternBytes(BANK, 9));
    ToolResult result = pc.run("/dev/sr0 uw ONE.BIN");
    EXPECT_EQ(result.status, 247) << result.console;
    const size_t at = result.console.find("Backup of the flash: backup-flash-2026");
    ASSERT_NE(at, std::string::npos) << result.console;
    // The text before the name is 21 characters long and the name itself 32. The next check
    // expects a line end straight after it, so a name of another length fails there.
    const std::string name = result.console.substr(at + 21, 32);
    EXPECT_NE(result.console.find(name + "\nprocess HOST to DRAM\n"), std::string::npos) << result.console;
    EXPECT_TRUE(sameBytes(pc.bytes(name), before));
    const std::string journal = pc.journals();
    EXPECT_NE(journal.find("\ndrive /dev/sr0\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("\nbackup " + pc.path(name).string() + "\n"), std::string::npos) << journal;
    // The backup reads the flash with mode 2, which neither the upload (6) nor the commit (7)
    // uses, so this counts its requests alone.
    EXPECT_EQ(drive.countOf(0x3B, 0x02), 32u);
}

}  // namespace
}  // namespace veldrune::testing

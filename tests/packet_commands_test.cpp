// UR and UW through the whole tool against the simulated drive's packet side:
// images into the DRAM and through the commit into the flash, the flash read
// back by packets, and the failures of the exchange as the user sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

constexpr uint32_t BANK = 0x10000;
constexpr uint32_t FLASH_SIZE = 0x80000;  // SST39SF040

std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    return std::vector<uint8_t>(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A hex image of whole banks, 32 data bytes per record.
std::string hexImage(const std::vector<uint8_t>& bytes) {
    std::string text;
    char field[16];
    for (size_t bank = 0; bank * BANK < bytes.size(); ++bank) {
        if (bank > 0) text += ":00000155AA\r\n";
        for (uint32_t offset = 0; offset < BANK; offset += 32) {
            std::snprintf(field, sizeof field, ":20%04X00", offset);
            text += field;
            uint8_t sum = static_cast<uint8_t>(0x20 + (offset >> 8) + offset);
            for (uint32_t i = 0; i < 32; ++i) {
                const uint8_t b = bytes[bank * BANK + offset + i];
                sum = static_cast<uint8_t>(sum + b);
                std::snprintf(field, sizeof field, "%02X", b);
                text += field;
            }
            std::snprintf(field, sizeof field, "%02X\r\n", static_cast<uint8_t>(-sum));
            text += field;
        }
    }
    return text + ":00000001FF\r\n";
}

// A drive at position 1 with its packet side (256 KB of DRAM, a commit of two
// seconds); port
// accesses cost 10 us (or portCostNs), so that the busy loops run few passes
// per virtual second.
std::string packetDrive(const std::string& packetLines, const std::string& machineLines = "",
                        int portCostNs = 10000) {
    return "port_cost_ns = " + std::to_string(portCostNs) + "\n" + machineLines +
           oneDrive(1, "ide", "SST39SF040", "[drive.packet]\n" + packetLines);
}

// The USB controller 0x24C4 at I/O base 0xD000: quieting writes port 0xD004.
const char* USB = "[[pci]]\nvendor = 0x8086\ndevice = 0x24C4\nconfig = { \"0x20\" = 0xD001 }\n";

const std::string PROGRESS = "12%25%37%50%62%75%87%100% completed\n";
const std::string READ_PROGRESS =
    "Reading.....12%Reading.....25%Reading.....37%Reading.....50%Reading.....62%Reading.....75%Reading.....87%"
    "Reading.....100%";

class PacketCommands : public ::testing::Test {
protected:
    void start(const std::string& machine) {
        pc.reset();  // leaves its folder before the next one is entered
        pc = std::make_unique<SimulatedPc>(machine);
        pc->keepTrace();
        old = pc->fillFlash(FLASH_SIZE, 11);
    }
    // The USB word went out once, after the last packet, with interrupts on.
    void expectQuietedAfterTheStretch() {
        sim::Machine& m = pc->machine();
        EXPECT_TRUE(m.interruptsEnabled());
        const auto& trace = m.trace().entries();
        auto usb = std::find_if(trace.begin(), trace.end(), [](const sim::TraceEntry& e) { return e.port == 0xD004; });
        ASSERT_NE(usb, trace.end());
        EXPECT_TRUE(usb->out && usb->word && usb->value == 0 && !usb->interruptsOff);
        EXPECT_TRUE(std::none_of(usb + 1, trace.end(), [](const sim::TraceEntry& e) { return e.port == 0x1F0; }));
    }

    // The tests below pin packet numbers from the first packet of the upload
    // on; the backup that UW reads first has its own tests.
    NoBackup noBackup;
    std::unique_ptr<SimulatedPc> pc;
    std::vector<uint8_t> old;
};

TEST_F(PacketCommands, MergedImageGoesIntoTheFlashAndComesBackByPackets) {
    start(packetDrive("", USB));
    const std::vector<uint8_t> image = patternBytes(4 * BANK, 42);
    writeText(pc->path("NEW.HEX"), hexImage(image));

    ToolResult uw = pc->run("1 uw /T NEW.HEX");
    ASSERT_EQ(uw.status, 0) << uw.console;
    std::vector<uint8_t> expected = image;
    expected.insert(expected.end(), old.begin() + 4 * BANK, old.end());
    EXPECT_TRUE(sameBytes(pc->bytes("flash.bin"), expected));
    const std::string banks = "Bank 0 " + PROGRESS + "Bank 1 " + PROGRESS + "Bank 2 " + PROGRESS + "Bank 3 " + PROGRESS;
    EXPECT_NE(uw.console.find("START Date and Time:\t\t\tThu Jan 01 00:00:00 2026\nprocess HOST to DRAM\n" + banks +
                              "process DRAM to FLASH\n.."),
              std::string::npos)
        << uw.console;
    EXPECT_EQ(uw.console.find('\b'), std::string::npos) << "progress redrawn by moving the cursor";
    sim::Machine& m = pc->machine();
    EXPECT_EQ(m.interruptTransitions(), 2u);
    for (const sim::TraceEntry& e : m.trace().entries())
        if (e.port >= 0x1F0 && e.port <= 0x1F7) {
            ASSERT_TRUE(e.interruptsOff) << "every packet with interrupts off";
        }
    expectQuietedAfterTheStretch();

    struct Read {
        std::string line;
        uint32_t from, to;
        int banks;
    };
    for (const Read& r : {Read{"1 ur BACK.HEX", 0, 4 * BANK, 4}, Read{"1 ur /B BACK.BIN", 0, 4 * BANK, 4},
                          Read{"1 ur /A2 TAIL.HEX", 2 * BANK, 4 * BANK, 2}, Read{"1 ur /A2 /B TAIL.BIN", 2 * BANK, 4 * BANK, 2},
                          Read{"1 ur /A5 B5.HEX", 5 * BANK, 6 * BANK, 1}}) {
        ToolResult ur = pc->run(r.line);
        ASSERT_EQ(ur.status, 0) << r.line << "\n" << ur.console;
        const std::string file = r.line.substr(r.line.rfind(' ') + 1);
        const bool hex = file.find(".HEX") != std::string::npos;
        EXPECT_TRUE(sameBytes(hex ? decodeHexImage(pc->text(file)) : pc->bytes(file), slice(expected, r.from, r.to)))
            << r.line;
        if (hex) {
            EXPECT_EQ(count(pc->text(file), ":00000155AA\r\n"), size_t(r.banks - 1)) << r.line;
        }
        for (int n = 0; n < r.banks; ++n)
            EXPECT_NE(ur.console.find(READ_PROGRESS + "Bank " + std::to_string(n) + " completed\n"), std::string::npos)
                << r.line << "\n" << ur.console;
        EXPECT_EQ(ur.console.find("Bank " + std::to_string(r.banks) + " "), std::string::npos) << r.line;
    }
}

TEST_F(PacketCommands, PerBankFilesGoToTheDramBackToBackAndMissingLastOnesAreLeftOut) {
    start(packetDrive(""));
    std::vector<std::vector<uint8_t>> files;
    for (uint32_t n = 0; n < 4; ++n) {
        files.push_back(patternBytes(BANK, 100 + n));
        writeBytes(pc->path("FW" + std::to_string(n) + ".BIN"), files.back());
    }
    ToolResult all = pc->run("1 uw FW.BIN");
    ASSERT_EQ(all.status, 0) << all.console;
    std::vector<uint8_t> expected;
    for (const auto& f : files) expected.insert(expected.end(), f.begin(), f.end());
    expected.insert(expected.end(), old.begin() + 4 * BANK, old.end());
    EXPECT_TRUE(sameBytes(pc->bytes("flash.bin"), expected));

    // Without FW3.BIN the numbered files end at bank 2: three banks are sent.
    std::filesystem::remove(pc->path("FW3.BIN"));
    pc->fillFlash(FLASH_SIZE, 11);
    ToolResult three = pc->run("1 uw FW.BIN");
    ASSERT_EQ(three.status, 0) << three.console;
    EXPECT_NE(three.console.find("Bank 0 " + PROGRESS + "Bank 1 " + PROGRESS + "Bank 2 " + PROGRESS + "process DRAM"),
              std::string::npos)
        << three.console;
    expected = files[0];
    for (const auto& f : {files[1], files[2], std::vector<uint8_t>(BANK, 0xFF)}) expected.insert(expected.end(), f.begin(), f.end());
    EXPECT_TRUE(sameBytes(slice(pc->machine().drive(1)->packet().dram(), 0, 4 * BANK), expected));
}

TEST_F(PacketCommands, AFileOfTwoBanksTakesUpTheSlotOfTheFileAfterIt) {
    start(packetDrive(""));
    const std::vector<uint8_t> two = patternBytes(2 * BANK, 21);
    writeBytes(pc->path("TWO.BIN"), two);
    writeBytes(pc->path("ONE.BIN"), patternBytes(BANK, 22));
    ToolResult result = pc->run("1 uw TWO.BIN ONE.BIN");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_NE(result.console.find("process HOST to DRAM\nBank 0 " + PROGRESS + "Bank 1 " + PROGRESS + "process DRAM"),
              std::string::npos)
        << result.console;
    std::vector<uint8_t> expected = two;
    expected.resize(4 * BANK, 0xFF);  // ONE.BIN is never sent
    expected.insert(expected.end(), old.begin() + 4 * BANK, old.end());
    EXPECT_TRUE(sameBytes(pc->bytes("flash.bin"), expected));
}

// A refused DRAM write is sent again only when the refusal proves that the
// drive kept its DRAM (an illegal request); any other refusal (not ready: the
// drive may just have come out of a reset) sends the whole upload again.
TEST_F(PacketCommands, ARefusedDramPacketRestartsTheUploadUnlessTheDramWasProvedKept) {
    const std::vector<uint8_t> image = patternBytes(2 * BANK, 5);
    // The commit copies the whole DRAM: banks 2 and 3 of it were never written.
    std::vector<uint8_t> expected = image;
    expected.resize(4 * BANK, 0xFF);

    // The first packet meets ERR once (not ready, becoming ready): Check Bit,
    // one sense line, and the upload from its start.
    start(packetDrive("error_count = 1\nerror_sense = [2, 4, 1]\n"));
    expected.insert(expected.end(), old.begin() + 4 * BANK, old.end());
    writeBytes(pc->path("TWO.BIN"), image);
    ToolResult once = pc->run("1 uw TWO.BIN");
    ASSERT_EQ(once.status, 0) << once.console;
    EXPECT_NE(once.console.find("process HOST to DRAM\nBank 0 Check Bit\n"
                                "request sense:0070 0002 0000 0a00 0000 0000 0104 0000 0000 \n"
                                "The drive may not hold what was sent into its DRAM: the upload starts again\n"
                                "Bank 0 12%25%"),
              std::string::npos)
        << once.console;
    EXPECT_EQ(count(once.console, "Check Bit"), 1u);
    EXPECT_TRUE(sameBytes(pc->bytes("flash.bin"), expected));

    // The sixth, seventh and eighth packets are refused: three restarts.
    start(packetDrive("error_after = 5\nerror_count = 3\nerror_sense = [2, 4, 1]\n"));
    writeBytes(pc->path("TWO.BIN"), image);
    ToolResult again = pc->run("1 uw TWO.BIN");
    ASSERT_EQ(again.status, 0) << again.console;
    EXPECT_EQ(count(again.console, "process HOST to DRAM"), 1u);
    EXPECT_EQ(count(again.console, "Bank 0 "), 4u);
    EXPECT_EQ(again.console.find("packet rejected"), std::string::npos) << again.console;
    EXPECT_TRUE(sameBytes(pc->bytes("flash.bin"), expected));
    const auto& packets = pc->machine().drive(1)->packet().packets();
    EXPECT_EQ(packets[packets.size() - 2][3], 0x01) << "the last DRAM packet goes to 0x1E000";

    // An illegal request proves the packet was not taken: the same packet again.
    start(packetDrive("error_after = 5\nerror_count = 1\nerror_sense = [5, 0x24, 0]\n"));
    writeBytes(pc->path("TWO.BIN"), image);
    ToolResult resent = pc->run("1 uw TWO.BIN");
    ASSERT_EQ(resent.status, 0) << resent.console;
    EXPECT_EQ(count(resent.console, "Bank 0 "), 1u) << resent.console;
    EXPECT_EQ(pc->machine().drive(1)->packet().packets().size(), 16u + 1 + 1 + 1) << "one sense packet, one resend";
    EXPECT_TRUE(sameBytes(pc->bytes("flash.bin"), expected));
}

TEST_F(PacketCommands, DriveWithoutTheBufferCommandsEndsTheUpdateAsAFailure) {
    start(packetDrive("buffer_commands = false\n", USB));
    writeBytes(pc->path("ONE.BIN"), patternBytes(BANK, 1));
    ToolResult result = pc->run("1 uw ONE.BIN");
    EXPECT_EQ(result.status, 247) << result.console;
    EXPECT_EQ(count(result.console, "Check Bit\n"), 30u);
    EXPECT_EQ(count(result.console, "request sense:0070 0005 0000 0a00 0000 0000 0020 0000 0000 \n"), 30u);
    EXPECT_EQ(count(result.console, "packet rejected 3 times\n"), 10u);
    EXPECT_EQ(result.console.find("process DRAM to FLASH"), std::string::npos);
    EXPECT_EQ(result.console.substr(result.console.size() - 26), "\nERR:fail to write flash!\n");
    EXPECT_TRUE(sameBytes(pc->bytes("flash.bin"), old));
    expectQuietedAfterTheStretch();
}

TEST_F(PacketCommands, FailedCopyIntoTheFlashIsAFailure) {
    // Illegal request: the commit did not run, it is sent again, a few times.
    start(packetDrive("error_after = 16\nerror_count = 3\nerror_sense = [5, 0x24, 0]\n", USB));
    writeBytes(pc->path("TWO.BIN"), patternBytes(2 * BANK, 1));
    ToolResult result = pc->run("1 uw TWO.BIN");
    EXPECT_EQ(result.status, 247) << result.console;
    EXPECT_NE(result.console.find("packet rejected 3 times\nFail to update from DRAM to FLASH\n\nERR:fail to write flash!\n"),
              std::string::npos)
        << result.console;
    // Refused with proof that it never ran: the flash is known to be as it was.
    EXPECT_TRUE(result.console.ends_with("\nThe flash is unchanged: the drive refused to copy its DRAM into it.\n"))
        << result.console;
    EXPECT_TRUE(sameBytes(pc->bytes("flash.bin"), old));
    expectQuietedAfterTheStretch();
}

TEST_F(PacketCommands, BusyDrive) {
    // A commit of 40 seconds is waited for, one dot a second.
    start(packetDrive("commit_ms = 40000\n", "", 100000));
    writeBytes(pc->path("ONE.BIN"), patternBytes(BANK, 1));
    ToolResult slow = pc->run("1 uw ONE.BIN");
    ASSERT_EQ(slow.status, 0) << slow.console;
    const size_t from = slow.console.find("process DRAM to FLASH\n") + 22;
    const std::string dots = slow.console.substr(from, slow.console.find('\n', from) - from);
    EXPECT_GE(dots.size(), 39u);
    EXPECT_LE(dots.size(), 40u);
    EXPECT_EQ(dots, std::string(dots.size(), '.'));

    // Esc while the drive copies its DRAM into its flash cannot stop it: said
    // once, and the run waits for the drive and ends well.
    start(packetDrive("commit_ms = 40000\n",
                      "[keyboard]\nkeys = [{ at_ms = 25000, key = 27 }, { at_ms = 30000, key = 27 }]\n", 100000));
    const std::vector<uint8_t> one = patternBytes(BANK, 1);
    writeBytes(pc->path("ONE.BIN"), one);
    ToolResult esc = pc->run("1 uw ONE.BIN");
    EXPECT_EQ(esc.status, 0) << esc.console;
    EXPECT_NE(esc.console.find("process DRAM to FLASH\n....."), std::string::npos) << esc.console;
    EXPECT_EQ(count(esc.console, "\nThe drive is copying its DRAM into its flash: this cannot be stopped\n"), 1u)
        << esc.console;
    EXPECT_EQ(esc.console.find("ERR:"), std::string::npos) << esc.console;
    EXPECT_TRUE(sameBytes(slice(pc->bytes("flash.bin"), 0, BANK), one));

    // Busy for 31 seconds after a read packet.
    start(packetDrive("busy_ms = 31000\n", "", 100000));
    ToolResult timeout = pc->run("1 ur OUT.HEX");
    EXPECT_EQ(timeout.status, 248) << timeout.console;
    EXPECT_NE(timeout.console.find("...Wait command ready timeout\n\nERR:fail to read flash!\n"), std::string::npos)
        << timeout.console;
}

// The drive resets during the update (its DRAM is lost, the next packet gets
// a unit attention): the upload starts again from its first bank, and the
// commit goes once, after a complete upload.
TEST_F(PacketCommands, DriveResetStartsTheUploadAgainAndTheCommitRunsOnceAfterIt) {
    struct Case {
        const char* name;
        int resetAfter;  // packets taken before the reset
        size_t commitsRefused;
    };
    for (const Case& c : {Case{"in bank 0", 5, 0}, Case{"in bank 1", 12, 0}, Case{"before the commit", 16, 1}}) {
        SCOPED_TRACE(c.name);
        start(packetDrive("reset_after = " + std::to_string(c.resetAfter) + "\n", USB));
        const std::vector<uint8_t> image = patternBytes(2 * BANK, 5);
        writeBytes(pc->path("TWO.BIN"), image);
        ToolResult result = pc->run("1 uw TWO.BIN");
        ASSERT_EQ(result.status, 0) << result.console;
        EXPECT_NE(result.console.find("request sense:0070 0006 0000 0a00 0000 0000 0029 0000 0000 \n"
                                      "The drive was reset: what its DRAM held is lost, the upload starts again\n"
                                      "Bank 0 " + PROGRESS + "Bank 1 " + PROGRESS + "process DRAM to FLASH\n"),
                  std::string::npos)
            << result.console;
        // The DRAM banks nobody wrote since the reset hold what the reset left.
        std::vector<uint8_t> expected = image;
        expected.resize(4 * BANK, 0x00);
        expected.insert(expected.end(), old.begin() + 4 * BANK, old.end());
        EXPECT_TRUE(sameBytes(pc->bytes("flash.bin"), expected));

        const auto& packets = pc->machine().drive(1)->packet().packets();
        const size_t commits = std::count_if(packets.begin(), packets.end(),
                                             [](const auto& p) { return p[0] == 0x3B && p[1] == 0x07; });
        EXPECT_EQ(commits, 1 + c.commitsRefused);
        // The 16 DRAM packets of the last pass come right before the last commit.
        ASSERT_GE(packets.size(), 17u);
        for (size_t i = packets.size() - 17; i < packets.size() - 1; ++i) EXPECT_EQ(packets[i][1], 0x06) << i;
        expectQuietedAfterTheStretch();
    }
}

TEST_F(PacketCommands, BufferPacketsThatEndWithoutTheirDataAreFailures) {
    start(packetDrive("no_data_phase = true\n", USB));
    writeText(pc->path("OUT.HEX"), "earlier\n");
    ToolResult ur = pc->run("1 ur OUT.HEX");
    EXPECT_EQ(ur.status, 248) << ur.console;
    EXPECT_NE(ur.console.find("receive data short by 8192 bytes\n\nERR:fail to read flash!\n"), std::string::npos)
        << ur.console;
    EXPECT_EQ(pc->text("OUT.HEX"), "earlier\n");

    writeBytes(pc->path("ONE.BIN"), patternBytes(BANK, 1));
    ToolResult uw = pc->run("1 uw ONE.BIN");
    EXPECT_EQ(uw.status, 247) << uw.console;
    EXPECT_EQ(count(uw.console, "outport data short by 8192 bytes\n"), 10u) << uw.console;
    EXPECT_EQ(uw.console.find("process DRAM to FLASH"), std::string::npos);
    EXPECT_TRUE(sameBytes(pc->bytes("flash.bin"), old));
    EXPECT_EQ(pc->machine().interruptTransitions(), 2u) << "a failed update gives the interrupts back";
    expectQuietedAfterTheStretch();
}

TEST_F(PacketCommands, SenseInShortBlocksIsReadWholeAndTheCommitGoesAgain) {
    // The commit (byte count 6) refused as an illegal request: the drive hands
    // the 18 sense bytes over in three blocks of 6, with a gap between.
    start(packetDrive("error_after = 16\nerror_count = 1\nerror_sense = [5, 0x24, 0]\nburst_gap_us = 300\n"));
    const std::vector<uint8_t> image = patternBytes(2 * BANK, 4);
    writeBytes(pc->path("TWO.BIN"), image);
    ToolResult result = pc->run("1 uw TWO.BIN");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_NE(result.console.find("process DRAM to FLASH\nCheck Bit\n"
                                  "request sense:0070 0005 0000 0a00 0000 0000 0024 0000 0000 \n"),
              std::string::npos)
        << result.console;
    EXPECT_TRUE(sameBytes(slice(pc->bytes("flash.bin"), 0, 2 * BANK), image));
}

TEST_F(PacketCommands, ABrokenLaterBankIsRefusedBeforeTheQuietStretch) {
    start(packetDrive("", USB));
    std::string text = hexImage(patternBytes(2 * BANK, 3));
    // A wrong checksum in the second bank.
    const size_t second = text.find(":00000155AA\r\n") + 13;
    text[second + 43] = text[second + 43] == '0' ? '1' : '0';
    writeText(pc->path("BAD.HEX"), text);
    ToolResult result = pc->run("1 uw BAD.HEX");
    EXPECT_EQ(result.status, 249) << result.console;
    EXPECT_EQ(pc->machine().interruptTransitions(), 0u);
    EXPECT_TRUE(pc->machine().interruptsEnabled());
    EXPECT_EQ(result.console.find("process HOST to DRAM"), std::string::npos) << result.console;
    EXPECT_TRUE(sameBytes(pc->bytes("flash.bin"), old));
}

// UW says what it will do before its backup; with /DRYRUN it stops there:
// no packet, no file, no journal, the flash as it was.
TEST_F(PacketCommands, AnUpdateShowsItsPlanAndADryRunSendsNothing) {
    ::unsetenv("VELDRUNE_NO_BACKUP");
    start(packetDrive("", USB));
    writeText(pc->path("NEW.HEX"), hexImage(patternBytes(4 * BANK, 43)));
    const std::string plan =
        "\nPlan: an update through the drive's firmware (its flash is not identified)\n"
        "  send: banks 0-3 from NEW.HEX into the drive's DRAM, 8 KB per packet\n"
        "  then: the drive copies its DRAM into its flash at 00000-3FFFF\n"
        "  backup: 00000-3FFFF read through the drive's firmware to backup-flash-<date>-<time>.bin, first\n"
        "  time: about 27 s on a typical drive\n";

    ToolResult dry = pc->run("1 uw /DRYRUN NEW.HEX");
    EXPECT_EQ(dry.status, 0) << dry.console;
    EXPECT_NE(dry.console.find(plan + "Dry run (/DRYRUN): nothing was erased, written or saved.\n"), std::string::npos)
        << dry.console;
    EXPECT_TRUE(pc->machine().drive(1)->packet().packets().empty());
    EXPECT_TRUE(sameBytes(pc->bytes("flash.bin"), old));
    EXPECT_EQ(pc->journals(), "");

    ToolResult uw = pc->run("1 uw NEW.HEX");
    ASSERT_EQ(uw.status, 0) << uw.console;
    const size_t planAt = uw.console.find(plan);
    ASSERT_NE(planAt, std::string::npos) << uw.console;
    EXPECT_LT(planAt, uw.console.find("Backup of the flash: backup-flash-")) << uw.console;
}

TEST_F(PacketCommands, AStartBankPastWhatAPacketCanAddressIsRefusedAndNothingWraps) {
    start(packetDrive(""));
    ToolResult last = pc->run("1 ur /A255 LAST.BIN");
    ASSERT_EQ(last.status, 0) << last.console;
    EXPECT_EQ(count(last.console, " completed\n"), 1u) << "one bank";
    const auto& packets = pc->machine().drive(1)->packet().packets();
    ASSERT_EQ(packets.size(), 8u);
    EXPECT_EQ(packets.back()[3], 0xFF);

    for (const char* line : {"1 ur /A256 OUT.BIN", "1 ur /A65535 OUT.BIN"}) {
        ToolResult result = pc->run(line);
        EXPECT_EQ(result.status, 242) << line << "\n" << result.console;
        EXPECT_TRUE(pc->machine().drive(1)->packet().packets().empty()) << line;
        EXPECT_FALSE(std::filesystem::exists(pc->path("OUT.BIN"))) << line;
    }
}


// The drive's faults as the port engine meets them: every one ends either
// with the image in the flash or with a status that is no success and a last
// line that says what the flash holds.
TEST_F(PacketCommands, APacketThatEndsWithErrAfterItsDataHasFailed) {
    const std::vector<uint8_t> image = patternBytes(2 * BANK, 6);
    // The fourth DRAM packet moves its data, then ends with a write error: the
    // drive did not keep them, so the upload starts again.
    start(packetDrive("data_error_packet = 4\n"));
    writeBytes(pc->path("TWO.BIN"), image);
    ToolResult uw = pc->run("1 uw TWO.BIN");
    ASSERT_EQ(uw.status, 0) << uw.console;
    EXPECT_NE(uw.console.find("Check Bit\nrequest sense:0070 0003 0000 0a00 0000 0000 000c 0000 0000 \n"
                              "The drive may not hold what was sent into its DRAM: the upload starts again\nBank 0 "),
              std::string::npos)
        << uw.console;
    EXPECT_TRUE(sameBytes(slice(pc->bytes("flash.bin"), 0, 2 * BANK), image));

    // The third read packet sends zeros and ends with a read error: read again.
    start(packetDrive("data_error_packet = 3\n"));
    ToolResult ur = pc->run("1 ur /B BACK.BIN");
    ASSERT_EQ(ur.status, 0) << ur.console;
    EXPECT_EQ(count(ur.console, "Check Bit\n"), 1u);
    EXPECT_TRUE(sameBytes(pc->bytes("BACK.BIN"), slice(old, 0, 4 * BANK)));
}

TEST_F(PacketCommands, ACopyWithoutAProperEndLeavesTheFlashInAnUnknownState) {
    struct Case {
        const char* name;
        const char* fault;  // on the copy, the 17th packet of a two-bank update
        const char* line;
    };
    for (const Case& c :
         {Case{"reset half way", "reset_in_packet = 17\n",
               "The drive ended its copy without a proper end: status 00, reason 01\n"},
          Case{"write error", "data_error_packet = 17\n", "request sense:0070 0003 0000 0a00 0000 0000 000c 0000 0000 \n"}}) {
        SCOPED_TRACE(c.name);
        start(packetDrive(c.fault, USB));
        writeBytes(pc->path("TWO.BIN"), patternBytes(2 * BANK, 7));
        ToolResult result = pc->run("1 uw TWO.BIN");
        EXPECT_EQ(result.status, 247) << result.console;
        EXPECT_NE(result.console.find(std::string(c.line) + "The drive's flash is in an unknown state"), std::string::npos)
            << result.console;
        EXPECT_TRUE(result.console.ends_with("\nERR:fail to write flash!\nThe flash is in an unknown state: the drive "
                                             "was copying its DRAM into it. Do not switch the drive off or restart "
                                             "it before a write succeeds. Write it again with: veldrune 1 uw TWO.BIN\n"))
            << result.console;
        EXPECT_EQ(result.console.find("REBOOT"), std::string::npos);
        const auto& packets = pc->machine().drive(1)->packet().packets();
        EXPECT_EQ(std::count_if(packets.begin(), packets.end(), [](const auto& p) { return p[0] == 0x3B && p[1] == 0x07; }),
                  1);
        EXPECT_FALSE(sameBytes(pc->bytes("flash.bin"), old)) << "the copy got half way";
        expectQuietedAfterTheStretch();
    }
}

// After a reset whose unit attention comes in descriptor format, or whose
// sense cannot be read at all, the banks sent before are not trusted.
TEST_F(PacketCommands, AnyRefusalOfADramPacketThatDoesNotProveTheDramKeptRestartsTheUpload) {
    for (const char* format : {"descriptor", "none"}) {
        SCOPED_TRACE(format);
        start(packetDrive(std::string("reset_after = 12\nsense_format = \"") + format + "\"\n"));
        const std::vector<uint8_t> image = patternBytes(2 * BANK, 8);
        writeBytes(pc->path("TWO.BIN"), image);
        ToolResult result = pc->run("1 uw TWO.BIN");
        ASSERT_EQ(result.status, 0) << result.console;
        EXPECT_NE(result.console.find(std::string(format) == "none"
                                          ? "request sense:0000 0000 0000 0000 0000 0000 0000 0000 0000 \n"
                                          : "request sense:0672 0029 0000 0000 0000 0000 0000 0000 0000 \n"),
                  std::string::npos)
            << result.console;
        EXPECT_EQ(count(result.console, "Bank 0 "), 2u) << result.console;
        EXPECT_TRUE(sameBytes(slice(pc->bytes("flash.bin"), 0, 2 * BANK), image));
    }
}

TEST_F(PacketCommands, RequestSenseWaitsForTheDriveToAskForItsPacket) {
    // The drive is busy for 100 ms after every PACKET command before it asks
    // for the packet; the sixth packet is refused once as an illegal request.
    start(packetDrive("packet_request_us = 100000\nerror_after = 5\nerror_count = 1\nerror_sense = [5, 0x24, 0]\n"));
    const std::vector<uint8_t> image = patternBytes(BANK, 9);
    writeBytes(pc->path("ONE.BIN"), image);
    ToolResult result = pc->run("1 uw ONE.BIN");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_NE(result.console.find("Check Bit\nrequest sense:0070 0005 0000 0a00 0000 0000 0024 0000 0000 \n75%"),
              std::string::npos)
        << result.console;
    EXPECT_TRUE(sameBytes(slice(pc->bytes("flash.bin"), 0, BANK), image));
}

TEST_F(PacketCommands, TheCopyWaitSleepsBetweenPollsAndGivesUpOnASilentDrive) {
    // A copy of four seconds: the status is polled a few times a second, not
    // as fast as the ports go.
    start(packetDrive("commit_ms = 4000\n"));
    writeBytes(pc->path("ONE.BIN"), patternBytes(BANK, 10));
    ToolResult four = pc->run("1 uw ONE.BIN");
    ASSERT_EQ(four.status, 0) << four.console;
    const auto& trace = pc->machine().trace().entries();
    const auto lastWord = std::find_if(trace.rbegin(), trace.rend(), [](const sim::TraceEntry& e) { return e.word; });
    ASSERT_NE(lastWord, trace.rend());
    const size_t statusReads = std::count_if(trace.rbegin(), lastWord, [](const sim::TraceEntry& e) {
        return e.port == 0x1F7 && !e.out;
    });
    EXPECT_LE(statusReads, 200u) << "the copy's wait polls about twenty times a second";

    // A drive that is still busy after ten minutes has not come to a known end.
    start(packetDrive("commit_ms = 700000\n", "", 100000));
    writeBytes(pc->path("ONE.BIN"), patternBytes(BANK, 10));
    ToolResult silent = pc->run("1 uw ONE.BIN");
    EXPECT_EQ(silent.status, 247) << silent.console;
    EXPECT_NE(silent.console.find("\nThe drive gave no end to its copy in 10 minutes\nThe drive's flash is in an unknown "
                                  "state"),
              std::string::npos)
        << silent.console;
    EXPECT_GE(pc->machine().nowNs(), 600 * sim::NS_PER_S);
    EXPECT_LT(pc->machine().nowNs(), 700 * sim::NS_PER_S);
    EXPECT_TRUE(silent.console.ends_with("Write it again with: veldrune 1 uw ONE.BIN\n")) << silent.console;
}

// UW saves the flash as the drive's firmware reads it before anything goes
// into the DRAM, in a backup file that the journal names.
TEST(PacketUpdateBackup, TheFlashIsSavedFirstAndNamedInTheJournal) {
    const std::string drive = packetDrive("reset_in_packet = 41\n");  // the copy, after 32 reads and 8 DRAM packets
    SimulatedPc pc(drive);
    const std::vector<uint8_t> before = pc.fillFlash(FLASH_SIZE, 12);
    writeBytes(pc.path("ONE.BIN"), patternBytes(BANK, 13));
    ToolResult result = pc.run("1 uw ONE.BIN");
    EXPECT_EQ(result.status, 247) << result.console;
    const size_t at = result.console.find("Backup of the flash: backup-flash-2026");
    ASSERT_NE(at, std::string::npos) << result.console;
    const std::string name = result.console.substr(at + 21, 32);
    EXPECT_NE(result.console.find(name + "\nprocess HOST to DRAM\n"), std::string::npos) << result.console;
    EXPECT_TRUE(sameBytes(pc.bytes(name), slice(before, 0, 4 * BANK)));
    EXPECT_NE(pc.journals().find("\nbackup " + pc.path(name).string() + "\n"), std::string::npos) << pc.journals();
    const auto& packets = pc.machine().drive(1)->packet().packets();
    ASSERT_GE(packets.size(), 33u);
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(packets[i][1], 0x02) << i;
}

TEST(PacketUpdateBackup, ADriveThatCannotBeReadSoIsRefusedUnlessTheUserGoesOnWithout) {
    // The first three packets (the first read, three times) are refused.
    SimulatedPc pc(packetDrive("error_count = 3\nerror_sense = [5, 0x20, 0]\n"));
    const std::vector<uint8_t> before = pc.fillFlash(FLASH_SIZE, 14);
    const std::vector<uint8_t> image = patternBytes(BANK, 15);
    writeBytes(pc.path("ONE.BIN"), image);
    ToolResult refused = pc.run("1 uw ONE.BIN");
    EXPECT_EQ(refused.status, 248) << refused.console;
    EXPECT_NE(refused.console.find("packet rejected 3 times\n\nThe flash cannot be read through the drive's firmware for "
                                   "a backup: nothing was sent. /NOBACKUP updates it without one\n"),
              std::string::npos)
        << refused.console;
    const auto& packets = pc.machine().drive(1)->packet().packets();
    EXPECT_TRUE(std::none_of(packets.begin(), packets.end(), [](const auto& p) { return p[1] != 0x02 && p[0] == 0x3B; }));
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), before));
    EXPECT_EQ(pc.journals(), "");

    ToolResult without = pc.run("1 uw /NOBACKUP ONE.BIN");
    ASSERT_EQ(without.status, 0) << without.console;
    EXPECT_NE(without.console.find("The flash cannot be read through the drive's firmware: the update goes on without "
                                   "a backup (/NOBACKUP)\nprocess HOST to DRAM\n"),
              std::string::npos)
        << without.console;
    EXPECT_TRUE(sameBytes(slice(pc.bytes("flash.bin"), 0, BANK), image));
}

// Failures after which no packet may go to the drive end the update at once,
// also where a refused read or DRAM packet would be gone past (/NOBACKUP) or
// sent again (the upload's repeats), and never reach the commit.
TEST(PacketUpdateStops, WhereNoPacketMayFollow) {
    struct Case {
        const char* name;
        std::string machine;
        const char* line;
        bool backup;
        int status;
        const char* ending;
    };
    const std::string emptyChannel = packetDrive("");
    const std::string neverReady = packetDrive("busy_ms = 100000\n", "", 100000);
    for (const Case& c :
         {Case{"nothing at the position, backup first", emptyChannel, "3 uw /NOBACKUP ONE.BIN", true, 4,
               "Backup.....00%No device answers at port 170 (master): it is no packet device; nothing was sent\n"},
          Case{"nothing at the position, no backup", emptyChannel, "3 uw ONE.BIN", false, 4,
               "\nBank 0 No device answers at port 170 (master): it is no packet device; nothing was sent\n"},
          Case{"a drive that stays busy", neverReady, "1 uw ONE.BIN", false, 247,
               "Wait command ready timeout\nBank 0 wait BSY/DRQ clear out of retry count 80\n\nERR:fail to write "
               "flash!\n"}}) {
        SCOPED_TRACE(c.name);
        std::optional<NoBackup> noBackup;
        if (!c.backup) noBackup.emplace();
        SimulatedPc pc(c.machine);
        const std::vector<uint8_t> before = pc.fillFlash(FLASH_SIZE, 16);
        writeBytes(pc.path("ONE.BIN"), patternBytes(BANK, 17));
        ToolResult result = pc.run(c.line);
        EXPECT_EQ(result.status, c.status) << result.console;
        EXPECT_TRUE(result.console.ends_with(c.ending)) << result.console;
        EXPECT_EQ(result.console.find("process DRAM to FLASH"), std::string::npos) << result.console;
        const auto& packets = pc.machine().drive(1)->packet().packets();
        EXPECT_LE(packets.size(), 1u);
        EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), before));
    }
}

}  // namespace
}  // namespace veldrune::testing

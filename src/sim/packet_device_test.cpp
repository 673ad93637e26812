// The drive firmware's ATAPI packet side, driven through the machine's ports:
// the handshake, DRQ bursts within the byte-count limit, busy times, CHECK
// CONDITION with sticky sense data, the DRAM, the commit and the read packet;
// and the [drive.packet] keys of the machine file.
#include "sim/packet_device.h"

#include <gtest/gtest.h>

#include <numeric>

#include "sim/machine.h"
#include "support/sim_support.h"
#include "support/temp_dir.h"

namespace veldrune::sim {
namespace {

using testing::Tool;

using Packet = PacketDevice::Bytes;

// Packs a 12-byte packet with opcode 0x3B; address and length go in as 24-bit big-endian numbers,
// so 0x12345 becomes 01 23 45 and a length of 20 becomes 00 00 14.
Packet buffer(uint8_t mode, uint32_t address, uint32_t length) {
    return {0x3B,
            mode,
            0,
            static_cast<uint8_t>(address >> 16),
            static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address),
            static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length),
            0,
            0,
            0};
}
const Packet REQUEST_SENSE{0x03, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0};
const Packet TEST_UNIT_READY{};

class PacketDeviceTest : public ::testing::Test {
protected:
    // machineLines come before the first table header, because a plain key after [drive.packet]
    // would belong to that table. Call this first: the other helpers dereference m.
    void build(const std::string& packetLines, const std::string& machineLines = "") {
        m = Machine::fromToml(machineLines + "[[drive]]\nposition = 1\nflash_seed = 3\n[drive.packet]\n" + packetLines,
                              dir.path(), "machine.toml").value();
    }
    OpticalDrive& drive() { return *m->drive(1); }
    Tool tool() { return Tool{*m, 0x1F0, 0xA0}; }
    uint16_t phase() {
        Tool t = tool();
        // Status in the high byte, interrupt reason in the low one: 0x5801 asks for the packet,
        // 0x5802 offers data to the host, 0x5800 wants data from it, 0x5003 is a good end and
        // 0x4103 an end with an error.
        return static_cast<uint16_t>(t.in(7) << 8 | t.in(2));
    }
    uint16_t byteCount() {
        Tool t = tool();
        return static_cast<uint16_t>(t.in(5) << 8 | t.in(4));
    }
    // PACKET with the byte-count limit, then the packet's six words.
    void send(const Packet& packet, uint16_t limit) {
        Tool t = tool();
        t.out(6, 0xA0);
        t.out(4, static_cast<uint8_t>(limit));
        t.out(5, static_cast<uint8_t>(limit >> 8));
        t.out(7, 0xA0);
        EXPECT_EQ(phase(), 0x5801) << "the drive asks for the packet";
        // The first byte of each pair travels in the low half of the word: 0x3B, 0x02 goes out as
        // 0x023B.
        for (int i = 0; i < 12; i += 2) m->portWriteWord(0x1F0, static_cast<uint16_t>(packet[i + 1] << 8 | packet[i]));
    }
    void waitNotBusy() {
        while (tool().in(7) & 0x80) m->delayMs(1);
    }
    // Reads words while DRQ shows data to the host; the sizes of the bursts.
    std::vector<uint16_t> readBursts(std::vector<uint8_t>& bytes) {
        std::vector<uint16_t> bursts;
        for (;;) {
            waitNotBusy();
            // Any phase but data to the host ends the loop, a failed command as well as a finished
            // one, so returning does not by itself mean success.
            if (phase() != 0x5802) return bursts;
            const uint16_t count = byteCount();
            bursts.push_back(count);
            // An odd count still takes a whole word for its last byte: 5 bytes need 3 reads and
            // leave 6 in the vector, so callers trim the result.
            for (int i = 0; i < (count + 1) / 2; ++i) {
                const uint16_t word = m->portReadWord(0x1F0);
                bytes.push_back(static_cast<uint8_t>(word));
                bytes.push_back(static_cast<uint8_t>(word >> 8));
            }
        }
    }
    std::array<uint8_t, 18> senseBytes() {
        send(REQUEST_SENSE, 18);
        std::vector<uint8_t> bytes;
        readBursts(bytes);
        // Starts as zeros, so a short answer or none leaves zeros in the bytes that did not come.
        std::array<uint8_t, 18> out{};
        std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), 18), out.begin());
        return out;
    }

    // Declared before m, so the machine is destroyed before its directory.
    veldrune::testing::TempDir dir;
    std::unique_ptr<Machine> m;
};

TEST_F(PacketDeviceTest, ReadPacketAnswersFlashBytesInBurstsOfTheEvenLimit) {
    build("busy_ms = 5\nburst_gap_us = 50\n");
    const std::vector<uint8_t>& flash = drive().flash().cells();
    struct Case {
        uint16_t limit;
        std::vector<uint16_t> bursts;
    };
    // 20 bytes from 0x12345: a limit of 7 counts as 6; 0xFFFF as 0xFFFE.
    for (const Case& c : {Case{8, {8, 8, 4}}, Case{7, {6, 6, 6, 2}}, Case{0xFFFF, {20}}, Case{20, {20}}}) {
        send(buffer(0x02, 0x12345, 20), c.limit);
        EXPECT_EQ(phase() >> 8, 0x80) << "busy after the packet";
        std::vector<uint8_t> bytes;
        EXPECT_EQ(readBursts(bytes), c.bursts) << "limit " << c.limit;
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20),
                  std::vector<uint8_t>(flash.begin() + 0x12345, flash.begin() + 0x12345 + 20));
        EXPECT_EQ(phase(), 0x5003) << "ends with 50h, reason 03h";
    }
}

TEST_F(PacketDeviceTest, DramWriteLandsAtTheAddressAndTheCommitCopiesBankNToBankN) {
    build("dram_size = 0x20000\ncommit_ms = 4000\n");
    // Copied, not referenced: the commit changes the cells, and this snapshot later becomes the
    // expected contents.
    std::vector<uint8_t> flash = drive().flash().cells();
    // Starts at 0xFFFC and runs to 0x10003, across the 64 KB bank boundary; the limit of 4 splits
    // the 8 bytes into two bursts of two words.
    send(buffer(0x06, 0x10000 - 4, 8), 4);
    waitNotBusy();
    for (uint16_t word : {0x2211, 0x4433, 0x6655, 0x8877}) {
        EXPECT_EQ(phase(), 0x5800) << "asks for data to the drive";
        EXPECT_EQ(byteCount(), 4);
        m->portWriteWord(0x1F0, word);
        waitNotBusy();
    }
    EXPECT_EQ(phase(), 0x5003);
    const std::vector<uint8_t>& dram = drive().packet().dram();
    EXPECT_EQ(std::vector<uint8_t>(dram.begin() + 0xFFFC, dram.begin() + 0x10004),
              (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ(dram[0], 0xFF) << "DRAM starts erased";

    send(buffer(0x07, 0, 0), 6);
    EXPECT_EQ(phase() >> 8, 0x80);
    // Stops 1 ms short of commit_ms; the 2 ms added below reach 4001 ms, so the two checks bracket
    // the end at 4000 ms.
    m->clock().advance(3999 * NS_PER_MS);
    EXPECT_EQ(phase() >> 8, 0x80) << "the commit takes its time";
    m->clock().advance(2 * NS_PER_MS);
    EXPECT_EQ(phase(), 0x5003);
    // Overlays only the first 0x20000 bytes of the snapshot, so a commit that touched later banks
    // would fail the comparison.
    std::copy(dram.begin(), dram.end(), flash.begin());
    EXPECT_EQ(drive().flash().cells(), flash) << "DRAM banks 0-1 into flash banks 0-1, the rest kept";
}

TEST_F(PacketDeviceTest, StandardDriveRejectsBufferCommandsAtOnceAndSenseDataAreSticky) {
    build("buffer_commands = false\n");
    send(buffer(0x06, 0, 8192), 0x1000);
    EXPECT_EQ(phase(), 0x4103) << "CHECK CONDITION without asking for the data";
    EXPECT_EQ(tool().in(1), 0x50) << "sense key in the upper nibble";
    // Byte 2 holds the sense key 5, byte 7 the count of bytes after it (8 + 10 = 18), and byte 12
    // the code 0x20 for an invalid command.
    const std::array<uint8_t, 18> expected{0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x20, 0x00, 0, 0, 0, 0};
    EXPECT_EQ(senseBytes(), expected);
    // A zero limit passes here because the command moves no data; a buffer read with a zero limit
    // is aborted.
    send(TEST_UNIT_READY, 0);
    EXPECT_EQ(phase(), 0x5003);
    EXPECT_EQ(senseBytes(), expected) << "a good command leaves the sense data";
    EXPECT_EQ(drive().packet().packets().size(), 4u);
}

TEST_F(PacketDeviceTest, InjectedErrorsHitTheChosenPacketsOnly) {
    build("error_after = 1\nerror_count = 2\nerror_sense = [2, 0x04, 0x01]\n");
    // error_after = 1 lets the first packet pass and error_count = 2 fails the next two. The
    // REQUEST SENSE sent after each failure must not use up that count, or the third TEST UNIT
    // READY would pass.
    for (uint8_t expected : {0x50, 0x41, 0x41, 0x50}) {
        send(TEST_UNIT_READY, 0);
        EXPECT_EQ(tool().in(7), expected);
        if (expected == 0x41) {
            EXPECT_EQ(senseBytes()[12], 0x04) << "REQUEST SENSE itself is never failed";
        }
    }
    EXPECT_EQ(tool().in(1), 0x00);
}

TEST_F(PacketDeviceTest, ZeroLimitAbortsAndOutOfRangeDramIsAnInvalidField) {
    build("dram_size = 0x10000\n");
    send(buffer(0x02, 0, 16), 0);
    EXPECT_EQ(phase(), 0x4103);
    // 0x04 is the abort bit with no sense key above it, unlike the 0x50 of a rejected packet.
    EXPECT_EQ(tool().in(1), 0x04) << "aborted at the ATA level";
    // The start lies inside the 0x10000 bytes but the end, 0xE000 + 0x4000 = 0x12000, does not;
    // the limit is valid, so it is the range that fails.
    send(buffer(0x06, 0xE000, 0x4000), 0x1000);
    EXPECT_EQ(phase(), 0x4103);
    EXPECT_EQ(senseBytes()[12], 0x24);
}

TEST_F(PacketDeviceTest, DebugModeHidesThePacketSideAndResetEndsIt) {
    build("");
    // The data are never read out, so debug mode is entered with a packet command still open.
    send(buffer(0x02, 0, 16), 16);
    Tool t = tool();
    t.enter(0x5E);
    EXPECT_EQ(t.in(7), 0x70) << "debug status, not the packet phase";
    t.leave();
    EXPECT_EQ(t.in(7), 0x00);
    EXPECT_EQ(t.in(4), 0x14);
    send(buffer(0x02, 0, 16), 16);
    t.out(7, 0x08);
    EXPECT_EQ(t.in(5), 0xEB) << "DEVICE RESET shows the signature again";
    EXPECT_EQ(t.in(1), 0x01);
}

TEST(PacketMachineFile, KeysReachTheDeviceAndFaultsAreNamed) {
    veldrune::testing::TempDir dir;
    auto m = Machine::fromToml(R"(
        [[drive]]
        position = 2
        [drive.packet]
        buffer_commands = false
        dram_size = 0x80000
        busy_ms = 7
        commit_ms = 9000
        burst_gap_us = 30
        error_after = 4
        error_count = 5
        error_always = true
        error_sense = [5, 0x20, 1]
    )", dir.path(), "machine.toml").value();
    PacketConfig& c = m->drive(2)->packet().config();
    EXPECT_FALSE(c.bufferCommands);
    EXPECT_EQ(m->drive(2)->packet().dram().size(), 0x80000u);
    EXPECT_EQ(c.busyNs, 7 * NS_PER_MS);
    EXPECT_EQ(c.commitNs, 9000 * NS_PER_MS);
    EXPECT_EQ(c.burstGapNs, 30 * NS_PER_US);
    EXPECT_EQ(c.errorAfter, 4u);
    EXPECT_EQ(c.errorCount, 5u);
    EXPECT_TRUE(c.errorAlways);
    EXPECT_EQ(c.errorSense, (std::array<uint8_t, 3>{5, 0x20, 1}));

    struct Case {
        const char* lines;
        const char* message;
    };
    // List positions in messages count from 1: the 16 is the first element and is named
    // error_sense[1].
    for (const Case& bad : {
             Case{"colour = 1\n", "machine.toml: drive[1].packet.colour: unknown key"},
             Case{"busy_ms = -1\n", "machine.toml: drive[1].packet.busy_ms: expected an integer from 0 to 3600000, got -1"},
             Case{"error_sense = [5, 0x20]\n",
                  "machine.toml: drive[1].packet.error_sense: expected [key, asc, ascq], got an array"},
             Case{"error_sense = [16, 0, 0]\n",
                  "machine.toml: drive[1].packet.error_sense[1]: expected an integer from 0 to 15, got 16"},
             Case{"buffer_commands = 1\n", "machine.toml: drive[1].packet.buffer_commands: expected true or false, got 1"},
         }) {
        const auto result = Machine::fromToml(std::string("[[drive]]\nposition = 1\n[drive.packet]\n") + bad.lines,
                                              dir.path(), "machine.toml");
        EXPECT_EQ(result ? "(no error)" : result.status().text(), bad.message);
    }
}

}  // namespace
}  // namespace veldrune::sim

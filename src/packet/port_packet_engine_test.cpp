// The port packet engine against the simulated drive's packet side: the exact
// register steps, the word count in the byte-count registers, bursts, the
// busy window, ERR with REQUEST SENSE, and drives that misbehave.
#include "packet/port_packet_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "base/error_code.h"
#include "packet/packet_builders.h"
#include "sim/machine.h"
#include "support/temp_dir.h"

namespace veldrune::packet {
namespace {

using sim::TraceEntry;

class EngineTest : public ::testing::Test {
protected:
    // packetLines go into the drive's [drive.packet] table.
    void build(const std::string& packetLines, const std::string& machineLines = "") {
        m = sim::Machine::fromToml(machineLines + "[[drive]]\nposition = 3\nflash_seed = 9\n[drive.packet]\n" +
                                       packetLines,
                                   dir.path(), "machine.toml").value();
        link = std::make_unique<link::Link>(*m);
        link->channelBase = 0x170;
        link->deviceSelect = 0xA0;
        engine = std::make_unique<PortPacketEngine>(*link);
    }
    sim::PacketDevice& device() { return m->drive(3)->packet(); }
    const std::vector<uint8_t>& flash() { return m->drive(3)->flash().cells(); }
    size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
        return n;
    }
    std::vector<TraceEntry> words(bool out) {
        std::vector<TraceEntry> found;
        for (const TraceEntry& e : m->trace().entries())
            if (e.word && e.out == out) found.push_back(e);
        return found;
    }

    veldrune::testing::TempDir dir;
    std::unique_ptr<sim::Machine> m;
    std::unique_ptr<link::Link> link;
    std::unique_ptr<PortPacketEngine> engine;
};

TEST(PacketBuilders, TemplatesGetAddressAndLengthMostSignificantByteFirst) {
    EXPECT_EQ(buildPacket(DRAM_WRITE_PACKET, 0x12345678, 0xAABBCCDD),
              (Packet{0x3B, 0x06, 0, 0x34, 0x56, 0x78, 0xBB, 0xCC, 0xDD, 0, 0, 0}));
    EXPECT_EQ(buildPacket(READ_PACKET, 0x30000, 0x2000), (Packet{0x3B, 0x02, 0, 0x03, 0, 0, 0, 0x20, 0, 0, 0, 0}));
    EXPECT_EQ(buildPacket(DRAM_COMMIT_PACKET, 0, 0), DRAM_COMMIT_PACKET);
    EXPECT_TRUE(isCommitPacket(DRAM_COMMIT_PACKET));
    EXPECT_FALSE(isCommitPacket(DRAM_WRITE_PACKET));
}

TEST_F(EngineTest, CommitPacketRegisterStepsWithTheWordCountSix) {
    build("commit_ms = 0\n");
    ASSERT_TRUE(packetDramToFlash(*engine, 0, 0));
    const std::vector<TraceEntry> expected{
        {0, 0x176, 0xA0, true, false},  {0, 0x177, 0x00, false, false}, {0, 0x171, 0x00, true, false},
        {0, 0x174, 0x06, true, false},  {0, 0x175, 0x00, true, false},  {0, 0x177, 0xA0, true, false},
        {0, 0x177, 0x58, false, false}, {0, 0x172, 0x01, false, false}, {0, 0x170, 0x073B, true, true},
        {0, 0x170, 0x0000, true, true}, {0, 0x170, 0x0000, true, true}, {0, 0x170, 0x0000, true, true},
        {0, 0x170, 0x0000, true, true}, {0, 0x170, 0x0000, true, true}, {0, 0x176, 0xA0, true, false},
        {0, 0x177, 0x50, false, false}, {0, 0x177, 0x50, false, false}, {0, 0x172, 0x03, false, false},
    };
    std::vector<TraceEntry> actual = m->trace().entries();
    for (TraceEntry& e : actual) e.timeNs = 0;
    EXPECT_EQ(actual, expected) << m->trace().text();
}

TEST_F(EngineTest, ReadOfEightKilobytesFollowsTheDriveAcrossItsBursts) {
    build("burst_gap_us = 300\n");
    std::vector<uint8_t> buffer(8192 + 16, 0xEE);
    ASSERT_TRUE(packetRead(*engine, 0x21000, 8192, buffer.data()));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 8192, flash().begin() + 0x21000));
    EXPECT_TRUE(std::all_of(buffer.begin() + 8192, buffer.end(), [](uint8_t b) { return b == 0xEE; }));

    const auto& trace = m->trace().entries();
    auto written = [&](uint16_t port) {
        auto it = std::find_if(trace.begin(), trace.end(), [&](const TraceEntry& e) { return e.out && e.port == port; });
        return it == trace.end() ? -1 : it->value;
    };
    EXPECT_EQ(written(0x174), 0x00);
    EXPECT_EQ(written(0x175), 0x10) << "the word count 0x1000, which the drive takes as its byte limit";
    const std::vector<TraceEntry> reads = words(false);
    ASSERT_EQ(reads.size(), 4096u);
    // Two bursts of 4,096 bytes; the engine waited across the gap between them.
    EXPECT_GE(reads[2048].timeNs - reads[2047].timeNs, 2 * sim::NS_PER_MS);
    EXPECT_LT(reads[1].timeNs - reads[0].timeNs, 10 * sim::NS_PER_US) << "no delay inside a burst";
    // A status read before every word shows DRQ.
    size_t statusReads = std::count_if(trace.begin(), trace.end(), [](const TraceEntry& e) {
        return !e.out && e.port == 0x177 && (e.value & 0x08);
    });
    EXPECT_GE(statusReads, 4096u);
}

// An illegal request proves that the drive did not take the DRAM packet (and
// kept its DRAM): the same packet goes again. Any other refusal of a DRAM
// packet (a not-ready drive may just have been reset) fails it at once.
TEST_F(EngineTest, ErrOncePrintsCheckBitAndOneSenseLineAndSendsTheSamePacketAgain) {
    build("error_count = 1\nerror_sense = [2, 4, 1]\n");
    std::vector<uint8_t> data(8192, 0x5A);
    EXPECT_FALSE(packetWriteDram(*engine, 0x10000, 8192, data.data()));
    EXPECT_TRUE(engine->driveWasReset());
    EXPECT_EQ(device().packets().size(), 2u);

    build("error_count = 1\nerror_sense = [5, 0x24, 0]\n");
    ASSERT_TRUE(packetWriteDram(*engine, 0x10000, 8192, data.data()));
    EXPECT_FALSE(engine->driveWasReset());
    EXPECT_EQ(m->console(), "Check Bit\nrequest sense:0070 0005 0000 0a00 0000 0000 0024 0000 0000 \n");
    const auto& packets = device().packets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[1], SENSE_PACKET);
    EXPECT_EQ(packets[0], packets[2]);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), device().dram().begin() + 0x10000));
}

TEST_F(EngineTest, UnitAttentionFailsADramPacketOrTheCommitAtOnceAndIsResentForARead) {
    std::vector<uint8_t> data(8192, 0x5A);
    build("error_count = 1\n");  // 6/29/00: the drive was reset
    EXPECT_FALSE(packetWriteDram(*engine, 0, 8192, data.data()));
    EXPECT_TRUE(engine->driveWasReset());
    EXPECT_EQ(device().packets().size(), 2u) << "the DRAM packet is not sent again";

    build("error_count = 1\n");
    EXPECT_FALSE(packetDramToFlash(*engine, 0, 0));
    EXPECT_TRUE(engine->driveWasReset());
    EXPECT_EQ(device().packets().size(), 2u) << "the commit is not sent again";

    build("error_count = 1\n");
    EXPECT_TRUE(packetRead(*engine, 0, 8192, data.data()));
    EXPECT_FALSE(engine->driveWasReset());
    EXPECT_EQ(device().packets().size(), 3u);
}

TEST_F(EngineTest, ACommitRefusedForAReasonThatDoesNotProveItDidNotRunIsNeverSentAgain) {
    build("error_count = 1\nerror_sense = [4, 0x44, 0]\n");  // hardware error
    EXPECT_FALSE(packetDramToFlash(*engine, 0, 0));
    EXPECT_EQ(engine->lastFailure(), PacketFailure::CopyUnknown);
    EXPECT_NE(m->console().find("unknown state"), std::string::npos) << m->console();
    EXPECT_EQ(device().packets().size(), 2u);
}

TEST_F(EngineTest, SenseDeliveredInShortBlocksIsReadBlockByBlock) {
    // The commit's byte count (6) stays in the registers: three blocks of 6.
    build("error_count = 1\nerror_sense = [5, 0x24, 0]\nburst_gap_us = 300\ncommit_ms = 0\n");
    EXPECT_TRUE(packetDramToFlash(*engine, 0, 0));
    EXPECT_EQ(m->console(), "Check Bit\nrequest sense:0070 0005 0000 0a00 0000 0000 0024 0000 0000 \n");
    // Each block: DRQ seen, its byte count read, then its three words.
    const auto& trace = m->trace().entries();
    size_t senseWords = 0;
    for (size_t i = 0; i < trace.size(); ++i) {
        if (!trace[i].word || trace[i].out) continue;
        if (senseWords % 3 == 0) {
            ASSERT_GE(i, 2u);
            EXPECT_EQ(trace[i - 2].port, 0x174);
            EXPECT_EQ(trace[i - 2].value, 0x06);
            EXPECT_EQ(trace[i - 1].port, 0x175);
        }
        ++senseWords;
    }
    EXPECT_EQ(senseWords, 9u);
    EXPECT_EQ(device().packets().size(), 3u) << "the commit went again once the sense was read";
}

TEST_F(EngineTest, DriveWithoutBufferCommandsFailsTheExchangeAfterBoundedRepeats) {
    build("buffer_commands = false\n");
    std::vector<uint8_t> data(8192, 0x5A);
    EXPECT_FALSE(packetWriteDram(*engine, 0, 8192, data.data()));
    const std::string& console = m->console();
    EXPECT_EQ(count(console, "Check Bit\n"), size_t{PACKET_ATTEMPTS});
    EXPECT_EQ(count(console, "request sense:0070 0005 0000 0a00 0000 0000 0020 0000 0000 \n"), size_t{PACKET_ATTEMPTS});
    EXPECT_NE(console.find("packet rejected 3 times\n"), std::string::npos) << console;
    EXPECT_EQ(words(true).size(), size_t{PACKET_ATTEMPTS} * 2 * 6) << "packet words only, never the data";
}

TEST_F(EngineTest, BusyForMoreThanThirtySecondsTimesOutExceptForTheCommit) {
    build("busy_ms = 31000\ncommit_ms = 40000\n", "port_cost_ns = 100000\n");
    std::vector<uint8_t> data(8192, 0);
    EXPECT_FALSE(packetWriteDram(*engine, 0, 8192, data.data()));
    std::string console = m->console();
    EXPECT_EQ(console.substr(console.size() - 27), "Wait command ready timeout\n");
    EXPECT_GE(count(console, "."), 29u);
    EXPECT_LE(count(console, "."), 31u);

    // The same drive after a power cycle: the commit is waited for without end.
    build("busy_ms = 31000\ncommit_ms = 40000\n", "port_cost_ns = 100000\n");
    const uint64_t start = m->nowNs();
    EXPECT_TRUE(packetDramToFlash(*engine, 0, 0));
    EXPECT_GE(m->nowNs() - start, 40 * sim::NS_PER_S);
    EXPECT_GE(m->console().size(), 39u);
    EXPECT_LE(m->console().size(), 40u);
    EXPECT_EQ(count(m->console(), "."), m->console().size()) << "one dot a second and nothing else";
}

TEST_F(EngineTest, EscWhileBusyIsAUserBreakExceptDuringTheCommit) {
    build("busy_ms = 25000\n", "port_cost_ns = 100000\n[keyboard]\nkeys = [{ at_ms = 12000, key = 27 }]\n");
    std::vector<uint8_t> data(8192, 0);
    try {
        packetWriteDram(*engine, 0, 8192, data.data());
        FAIL() << "no user break";
    } catch (const base::FatalError& error) {
        EXPECT_EQ(error.code, base::ERR_USER_BREAK);
    }
    EXPECT_LT(m->nowNs(), 13 * sim::NS_PER_S);

    // The copy into the flash cannot be stopped: said once, and waited for.
    build("commit_ms = 40000\n",
          "port_cost_ns = 100000\n[keyboard]\nkeys = [{ at_ms = 12000, key = 27 }, { at_ms = 13000, key = 27 }]\n");
    EXPECT_TRUE(packetDramToFlash(*engine, 0, 0));
    EXPECT_GE(m->nowNs(), 40 * sim::NS_PER_S);
    EXPECT_EQ(count(m->console(), "\nThe drive is copying its DRAM into its flash: this cannot be stopped\n"), 1u)
        << m->console();
}

TEST_F(EngineTest, NoMoreWordsThanTheWordCountAndNoDataWithoutABuffer) {
    build("");
    // The drive offers 100 bytes; the exchange takes 50.
    std::vector<uint8_t> buffer(64, 0xEE);
    ASSERT_TRUE(engine->sendPacket(buildPacket(READ_PACKET, 0, 100), Transfer::in(buffer.data(), 50)));
    EXPECT_EQ(words(false).size(), 25u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 50, flash().begin()));
    EXPECT_TRUE(std::all_of(buffer.begin() + 50, buffer.end(), [](uint8_t b) { return b == 0xEE; }));

    // A drive that asks for data in an exchange without a buffer gets none.
    build("");
    EXPECT_FALSE(engine->sendPacket(buildPacket(READ_PACKET, 0, 12), Transfer::none(12)));
    EXPECT_EQ(m->console(), "unexpected data phase 802\n");
    EXPECT_TRUE(words(false).empty());

    // No data phase at all where data were to move: a failure, nothing moved.
    build("");
    EXPECT_FALSE(engine->sendPacket(buildPacket(READ_PACKET, 0, 0), Transfer::in(buffer.data(), 16)));
    EXPECT_EQ(m->console(), "receive data short by 16 bytes\n");
    EXPECT_TRUE(words(false).empty());
}

// A device that keeps asking for the packet (DRQ with CoD = 1) after taking it.
class AsksForPacketAgain : public sim::AtaDevice {
public:
    uint8_t readRegister(int offset) override {
        if (offset == 7) return packet_ ? 0x58 : 0x50;
        return offset == 2 ? 0x01 : 0x00;
    }
    void writeRegister(int offset, uint8_t value) override {
        if (offset == 7 && value == 0xA0) packet_ = true;
    }
    uint16_t readData() override { return 0x1234; }
    void writeData(uint16_t) override {}

private:
    bool packet_ = false;
};

TEST_F(EngineTest, MisbehavingDrives) {
    // DRQ with CoD = 1 after the packet: the exchange ends, no data moved,
    // which for a read is a failure.
    build("");
    m->channel(1).attach(0, std::make_unique<AsksForPacketAgain>());
    std::vector<uint8_t> buffer(16, 0xEE);
    EXPECT_FALSE(packetRead(*engine, 0, 16, buffer.data()));
    EXPECT_TRUE(words(false).empty());
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xEE; }));

    // Nothing at the position, bus floating at 0x00: no packet request.
    build("", "[[channel]]\nbase = 0x170\nfloating = 0x00\n");
    link->deviceSelect = 0xB0;
    EXPECT_FALSE(packetRead(*engine, 0, 16, buffer.data()));
    EXPECT_EQ(m->console(), "wait packet input out of retry count\n");

    // Floating at 0x7F: BSY/DRQ never clear before the first command, and the
    // device register keeps nothing: no device, nothing sent.
    build("");
    link->deviceSelect = 0xB0;
    EXPECT_FALSE(packetRead(*engine, 0, 16, buffer.data())) << "an empty position was taken for a drive";
    EXPECT_EQ(engine->lastFailure(), PacketFailure::NoDevice);
    EXPECT_EQ(m->console(), "No device answers at port 170 (slave): it is no packet device; nothing was sent\n");
}

// A drive that refuses the first commit as not ready (proof that the copy did
// not run), then, sent it again, asks for data that the commit does not have.
class CommitAsksForDataWhenSentAgain : public sim::AtaDevice {
public:
    uint8_t readRegister(int offset) override {
        if (offset == 2) {
            if (state_ == State::WantPacket) return 0x01;
            return state_ == State::Sense || state_ == State::Data ? 0x02 : 0x03;
        }
        if (offset == 4) return state_ == State::Sense ? 18 : 0;
        if (offset != 7) return 0;
        return state_ == State::Idle ? 0x50 : state_ == State::Refused ? 0x41 : 0x58;
    }
    void writeRegister(int offset, uint8_t value) override {
        if (offset == 7 && value == 0xA0) state_ = State::WantPacket;
    }
    uint16_t readData() override {
        if (state_ != State::Sense) return 0;
        // Fixed format, key 2 (not ready), ASC 04h.
        constexpr std::array<uint16_t, 9> NOT_READY{0x0070, 0x0002, 0, 0x0a00, 0, 0, 0x0004, 0, 0};
        const uint16_t word = NOT_READY[senseAt_++];
        if (senseAt_ == NOT_READY.size()) state_ = State::Idle;
        return word;
    }
    void writeData(uint16_t value) override {
        if (state_ != State::WantPacket) return;
        if (words_++ == 0) opcode_ = static_cast<uint8_t>(value);
        if (words_ < 6) return;
        words_ = 0;
        senseAt_ = 0;
        state_ = opcode_ == 0x03 ? State::Sense : ++commits_ == 1 ? State::Refused : State::Data;
    }

private:
    enum class State { Idle, WantPacket, Refused, Sense, Data };
    State state_ = State::Idle;
    int words_ = 0;
    uint8_t opcode_ = 0;
    size_t senseAt_ = 0;
    int commits_ = 0;
};

TEST_F(EngineTest, ACommitSentAgainAfterAProofThatItDidNotRunKeepsThatProofOnlyForItsOwnAnswer) {
    // The second answer proves nothing: the copy is not taken as not run.
    build("");
    m->channel(1).attach(0, std::make_unique<CommitAsksForDataWhenSentAgain>());
    EXPECT_FALSE(packetDramToFlash(*engine, 0, 0));
    EXPECT_EQ(m->console(),
              "Check Bit\nrequest sense:0070 0002 0000 0a00 0000 0000 0004 0000 0000 \nunexpected data phase 802\n");
    EXPECT_EQ(engine->lastFailure(), PacketFailure::Other);
}

}  // namespace
}  // namespace veldrune::packet

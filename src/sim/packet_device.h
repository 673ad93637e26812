// The ATAPI packet side of the simulated drive's firmware, answering on the
// normal task-file registers while the controller is not in debug mode.
//
// PACKET (0xA0) takes the byte-count limit from +4/+5 (an odd limit counts one
// less, 0xFFFF as 0xFFFE) and asks for the 12-byte packet: status 58h, reason
// 01h. After the sixth word the packet runs:
//  - REQUEST SENSE (0x03): the sense data (fixed format, 18 bytes, at most the
//    allocation length) at once.
//  - 0x3B mode 06 (WRITE BUFFER into DRAM): busy, then asks for the data, which
//    land in the DRAM at the packet's address. Beyond the DRAM: CHECK
//    CONDITION 5/24/00.
//  - 0x3B mode 07 (commit): copies the DRAM into the flash, DRAM bank n to
//    flash bank n (as much as both hold), and stays busy for the commit time.
//  - 0x3B mode 02 (read): busy, then sends the flash bytes from the packet's
//    address (each address modulo the flash size).
//  - TEST UNIT READY (0x00): good status.
//  - anything else, and the 0x3B modes on a drive without the buffer commands:
//    CHECK CONDITION 5/20/00 at once, without asking for data.
// A reset (DEVICE RESET, or the reset fault after a number of packets) loses
// the DRAM contents and leaves a unit attention: the next packet but REQUEST
// SENSE gets CHECK CONDITION 6/29/00 instead of running. A reset that cuts a
// packet short leaves the power-on registers (status 00h, reason 01h,
// signature 14h/EBh) until the next PACKET.
// Faults for the tests: a packet that ends in CHECK CONDITION after its data
// phase, a reset inside a packet, sense data in descriptor format or none at
// all, and a slow packet request (BSY after PACKET).
// Data move in bursts of min(remaining, limit) bytes: status 58h, reason 02h
// (to the host) or 00h (to the drive), the burst's byte count in +4/+5; an
// optional busy gap lies between bursts. A data command with a limit of 0 is
// aborted (status 41h, error 04h). The end is status 50h, reason 03h; CHECK
// CONDITION ends with status 41h and the sense key in the upper nibble of the
// error register. Sense data stay until the next CHECK CONDITION.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/power_cut.h"

namespace veldrune::sim {

enum class SenseFormat : uint8_t {
    Fixed,       // 70h, 18 bytes
    Descriptor,  // 72h, 8 bytes: no descriptors
    None,        // REQUEST SENSE ends at once without data
};

struct PacketConfig {
    bool bufferCommands = true;        // the firmware knows the 0x3B buffer commands
    uint32_t dramSize = 0x40000;       // bytes of DRAM for WRITE BUFFER mode 06
    uint64_t busyNs = 1 * NS_PER_MS;   // BSY after a packet, before its data or its end
    uint64_t commitNs = 2 * NS_PER_S;  // BSY of the commit packet
    uint64_t burstGapNs = 0;           // BSY between two DRQ bursts
    uint32_t errorAfter = 0;           // packets taken well before the injected errors
    uint32_t errorCount = 0;           // packets then answered with CHECK CONDITION
    bool errorAlways = false;          // every packet but REQUEST SENSE answered so
    std::array<uint8_t, 3> errorSense{0x06, 0x29, 0x00};  // key, ASC, ASCQ of those errors
    uint32_t resetAfter = 0;           // the drive resets once after this many packets (0: never)
    bool noDataPhase = false;          // read and DRAM write packets end without moving data
    // Faults of a single packet, counted from 1 (REQUEST SENSE not counted; 0: none).
    uint32_t dataErrorPacket = 0;      // moves its data (DRAM writes are not kept, reads give zeros),
                                       // a commit copies half, then CHECK CONDITION 3/0C/00 (3/11/00 for a read)
    uint32_t resetInPacket = 0;        // cut by a reset of the drive: a commit half way through its copy
    SenseFormat senseFormat = SenseFormat::Fixed;  // what REQUEST SENSE answers
    uint64_t packetRequestNs = 0;      // BSY after PACKET before the drive asks for the packet
};

class PacketDevice {
public:
    using Bytes = std::array<uint8_t, 12>;

    PacketDevice(const Clock& clock, const PacketConfig& config);

    // Power-on: no command runs; the DRAM keeps its contents.
    void reset();
    // The power fails: a commit still running leaves the flash part way
    // (sim/power_cut.h), the DRAM's contents are lost, the registers reset.
    void powerCut(std::vector<uint8_t>& flash);
    // DEVICE RESET (or a reset of the drive's own): no command runs, the DRAM
    // contents are lost and a unit attention waits for the next packet.
    void driveReset();
    // True for the registers this device answers: once a PACKET command was
    // taken, the error (+1), interrupt reason (+2), byte count (+4, +5) and
    // status (+7) registers.
    bool answers(int offset) const;
    uint8_t readRegister(int offset);
    // Writes of the host to the task file (the byte count is read back as written).
    void hostWrite(int offset, uint8_t value);
    // PACKET, with the byte-count limit the host wrote.
    void packetCommand(uint8_t countLow, uint8_t countHigh);
    // IDENTIFY PACKET DEVICE: the 512 bytes of identify data for the host at
    // once (DRQ, 256 words), the model string in words 27 to 46 (two
    // characters a word, the first in the high byte, blank-padded to 40).
    void identifyCommand(const std::string& model);
    uint16_t readData();
    // flash: the drive's flash cells (for the commit and the read packet).
    void writeData(uint16_t value, std::vector<uint8_t>& flash);

    std::vector<uint8_t>& dram() { return dram_; }
    const std::array<uint8_t, 18>& sense() const { return sense_; }
    // Every packet taken, in order.
    const std::vector<Bytes>& packets() const { return packets_; }
    // Commits that began copying the DRAM into the flash.
    uint32_t copies() const { return copies_; }
    PacketConfig& config() { return config_; }

private:
    enum class Phase { Idle, Packet, Busy, DataIn, DataOut };
    enum class Next { End, Data, PacketRequest, Reset };

    void settle();
    void loseDram();
    void resetInCommand();
    void senseData();
    void run(std::vector<uint8_t>& flash);
    void checkCondition(uint8_t key, uint8_t asc, uint8_t ascq);
    void abort();
    void end();
    void busy(uint64_t ns, Next next);
    void startData(bool toHost);
    void startBurst();
    void afterWord();
    void setPhase(Phase phase, uint8_t status, uint8_t reason);

    const Clock& clock_;
    PacketConfig config_;
    std::vector<uint8_t> dram_;
    PendingChange commit_;  // the last commit, while a cut could still catch it
    std::array<uint8_t, 18> sense_{};
    std::vector<Bytes> packets_;
    uint32_t commandsTaken_ = 0;
    uint32_t copies_ = 0;
    bool unitAttention_ = false;
    bool failAtEnd_ = false;  // the running packet ends with CHECK CONDITION failSense_
    std::array<uint8_t, 3> failSense_{};

    bool active_ = false;
    Phase phase_ = Phase::Idle;
    uint8_t status_ = 0x50;
    uint8_t reason_ = 0x03;
    uint8_t error_ = 0x00;
    uint16_t byteCount_ = 0;  // as the registers show it
    uint16_t limit_ = 0;

    Bytes packet_{};
    int packetWords_ = 0;

    uint64_t busyUntilNs_ = 0;
    Next next_ = Next::End;

    // The data phase: bytes to or from the host, where the next word goes,
    // what is left of the current burst, and where written data land in DRAM.
    bool toHost_ = false;
    std::vector<uint8_t> data_;
    uint32_t position_ = 0;
    uint32_t burstLeft_ = 0;
    uint32_t dramAddress_ = 0;
};

}  // namespace veldrune::sim

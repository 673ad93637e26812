#include "packet/port_packet_engine.h"

#include <optional>

#include "base/error_code.h"
#include "packet/refusal.h"
#include "platform/console.h"

namespace veldrune::packet {

namespace {

using link::REG_ADDRESS_HIGH;
using link::REG_ADDRESS_LOW;
using link::REG_COMMAND;
using link::REG_DATA;
using link::REG_DEVICE;
using link::REG_FEATURES;
using link::REG_STATUS;

constexpr int CLEAR_WAITS = 100;
constexpr uint16_t CLEAR_WAIT_MS = 20;
constexpr int PHASE_WAITS = 100;
constexpr uint16_t PHASE_WAIT_MS = 2;
constexpr int64_t BUSY_SECONDS = 30;

}  // namespace

bool PortPacketEngine::sendPacket(const Packet& packet, const Transfer& transfer) {
    const uint16_t words = transfer.length / 2;
    driveReset_ = false;
    for (int attempt = 1;; ++attempt) {
        link_.out(REG_DEVICE, link_.deviceSelect);
        waitBusyDrqClear();
        link_.out(REG_FEATURES, 0x00);
        link_.out(REG_ADDRESS_LOW, static_cast<uint8_t>(words & 0xFF));
        link_.out(REG_ADDRESS_HIGH, static_cast<uint8_t>(words >> 8));
        link_.out(REG_COMMAND, CMD_PACKET);
        if (!waitPacketRequest()) {
            platform::print(link_.io, "wait packet input out of retry count\n");
            return false;
        }
        writePacketWords(packet);
        const Outcome outcome = commandLoop(packet, transfer);
        if (outcome != Outcome::CheckBit) return outcome == Outcome::Done;
        platform::print(link_.io, "Check Bit\n");
        const AfterRefusal after = afterRefusal(packet, requestSense());
        if (after == AfterRefusal::DriveReset) {
            driveReset_ = true;
            return false;
        }
        if (after == AfterRefusal::Unknown) commitEndedUnknown(link_.io);
        // A drive that rejects the packet every time (one without these
        // commands) must not hold the run: the exchange fails after a few.
        if (attempt >= PACKET_ATTEMPTS) {
            platform::print(link_.io, "packet rejected %d times\n", attempt);
            return false;
        }
    }
}

void PortPacketEngine::waitBusyDrqClear() {
    for (int waits = 0;; ++waits) {
        const uint8_t status = link_.in(REG_STATUS);
        if ((status & (STATUS_BSY | STATUS_DRQ)) == 0) return;
        if (waits == CLEAR_WAITS) {
            platform::print(link_.io, "wait BSY/DRQ clear out of retry count %x\n", status);
            base::fatalError(base::ERR_WRITE_FLASH);
        }
        link_.io.delayMs(CLEAR_WAIT_MS);
    }
}

bool PortPacketEngine::waitPacketRequest() {
    for (int waits = 0;; ++waits) {
        if (phaseWord(link_.in(REG_STATUS)) == PHASE_PACKET) return true;
        if (waits == PHASE_WAITS) return false;
        link_.io.delayMs(PHASE_WAIT_MS);
    }
}

void PortPacketEngine::writePacketWords(const Packet& packet) {
    for (int i = 0; i < PACKET_SIZE; i += 2)
        link_.io.portWriteWord(static_cast<uint16_t>(link_.channelBase + REG_DATA),
                               static_cast<uint16_t>(packet[i + 1] << 8 | packet[i]));
}

PortPacketEngine::Outcome PortPacketEngine::commandLoop(const Packet& packet, const Transfer& transfer) {
    platform::Platform& io = link_.io;
    const bool commit = isCommitPacket(packet);
    std::optional<CommitWait> runsToEnd;
    if (commit) runsToEnd.emplace(io);
    bool refusalShown = false;
    int64_t windowStart = io.calendarTime();
    int64_t lastSecond = windowStart;
    for (;;) {
        link_.out(REG_DEVICE, link_.deviceSelect);
        if (link_.in(REG_STATUS) & STATUS_ERR) return Outcome::CheckBit;
        const uint8_t status = link_.in(REG_STATUS);
        if ((status & STATUS_BSY) == 0) return moveData(phaseWord(status), transfer);

        if (io.keyPressed() && io.readKey() == platform::KEY_ESC) {
            // Once the drive copies its DRAM into its flash, nothing may stop
            // the wait: the task file is not touched until the drive is done.
            if (!commit) base::fatalError(base::ERR_USER_BREAK);
            commitCannotBeStopped(io, refusalShown);
        }
        const int64_t now = io.calendarTime();
        if (now - windowStart > BUSY_SECONDS) {
            // Copying the DRAM into the flash takes as long as it takes.
            if (!commit) {
                platform::print(io, "Wait command ready timeout\n");
                return Outcome::Failed;
            }
            windowStart = now;
        } else if (now != lastSecond) {
            lastSecond = now;
            platform::print(io, ".");
        }
    }
}

PortPacketEngine::Outcome PortPacketEngine::moveData(uint16_t phase, const Transfer& transfer) {
    const bool toHost = phase == PHASE_TO_HOST;
    if (!toHost && phase != PHASE_TO_DRIVE) {
        // Ended without a data phase: a failure when data were to move.
        const bool dataWanted = transfer.length >= 2 && (transfer.direction == DataDirection::FromDevice
                                                              ? transfer.fromDevice != nullptr
                                                              : transfer.direction == DataDirection::ToDevice &&
                                                                    transfer.toDevice != nullptr);
        if (!dataWanted) return Outcome::Done;
        platform::print(link_.io,
                        transfer.direction == DataDirection::FromDevice ? "receive data short by %u bytes\n"
                                                                        : "outport data short by %u bytes\n",
                        static_cast<unsigned>(transfer.length & ~1u));
        return Outcome::Failed;
    }
    // A drive that asks for data the exchange does not have (the commit has
    // no buffer, a read never sends) gets none: no memory outside the
    // caller's buffer is touched.
    const DataDirection wanted = toHost ? DataDirection::FromDevice : DataDirection::ToDevice;
    if (transfer.direction != wanted || (toHost ? transfer.fromDevice == nullptr : transfer.toDevice == nullptr)) {
        platform::print(link_.io, "unexpected data phase %03x\n", phase);
        return Outcome::Failed;
    }

    const uint16_t words = transfer.length / 2;
    const uint16_t dataPort = static_cast<uint16_t>(link_.channelBase + REG_DATA);
    uint16_t moved = 0;
    for (int waits = 0; moved < words; ++waits) {
        while (moved < words && (link_.in(REG_STATUS) & STATUS_DRQ)) {
            if (toHost) {
                const uint16_t word = link_.io.portReadWord(dataPort);
                transfer.fromDevice[2 * moved] = static_cast<uint8_t>(word);
                transfer.fromDevice[2 * moved + 1] = static_cast<uint8_t>(word >> 8);
            } else {
                link_.io.portWriteWord(dataPort, static_cast<uint16_t>(transfer.toDevice[2 * moved + 1] << 8 |
                                                                       transfer.toDevice[2 * moved]));
            }
            ++moved;
        }
        if (moved < words && waits == PHASE_WAITS) {
            platform::print(link_.io, toHost ? "receive data out of retry count\n" : "outport data out of retry count\n");
            return Outcome::Failed;
        }
        link_.io.delayMs(PHASE_WAIT_MS);
    }
    return Outcome::Done;
}

}  // namespace veldrune::packet

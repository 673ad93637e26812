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
using link::REG_CONTROL;
using link::REG_DATA;
using link::REG_DEVICE;
using link::REG_FEATURES;
using link::REG_STATUS;

constexpr int CLEAR_WAITS = 100;
constexpr uint16_t CLEAR_WAIT_MS = 20;
constexpr int PHASE_WAITS = 100;
constexpr uint16_t PHASE_WAIT_MS = 2;
constexpr int64_t BUSY_SECONDS = 30;
constexpr uint16_t COMMIT_POLL_MS = 50;

}  // namespace

bool PortPacketEngine::sendPacket(const Packet& packet, const Transfer& transfer) {
    const uint16_t words = transfer.length / 2;
    for (int attempt = 1;; ++attempt) {
        // What an earlier answer proved holds for that answer only.
        failure_ = PacketFailure::Other;
        link_.out(REG_DEVICE, link_.deviceSelect);
        if (const std::optional<PacketFailure> notReady = waitBusyDrqClear()) {
            failure_ = *notReady;
            return false;
        }
        link_.out(REG_FEATURES, 0x00);
        link_.out(REG_ADDRESS_LOW, static_cast<uint8_t>(words & 0xFF));
        link_.out(REG_ADDRESS_HIGH, static_cast<uint8_t>(words >> 8));
        link_.out(REG_COMMAND, CMD_PACKET);
        if (!waitPacketRequest()) {
            platform::print(link_.io, "wait packet input out of retry count\n");
            // The drive never took the commit: it cannot have begun the copy.
            if (isCommitPacket(packet)) failure_ = PacketFailure::CopyNotRun;
            return false;
        }
        answered_ = true;
        writePacketWords(packet);
        const Ending ending = commandLoop(packet, transfer);
        if (ending.outcome != Outcome::CheckBit) return ending.outcome == Outcome::Done;
        platform::print(link_.io, "Check Bit\n");
        const SenseWords sense = requestSense();
        switch (stepAfterRefusal(link_.io, packet, sense, ending.dataMoved, attempt, failure_)) {
            case NextStep::SendAgain: break;
            case NextStep::Succeeded: return true;
            case NextStep::Failed: return false;
        }
    }
}

std::optional<PacketFailure> PortPacketEngine::waitBusyDrqClear() {
    for (int waits = 0;; ++waits) {
        const uint8_t status = link_.in(REG_STATUS);
        if ((status & (STATUS_BSY | STATUS_DRQ)) == 0) return std::nullopt;
        if (waits == CLEAR_WAITS) {
            // A position with nothing on it floats (7Fh or FFh, and its device
            // register does not keep what was written): refused before
            // anything was sent, as no packet device.
            if (!answered_ && (status == 0x7F || status == 0xFF) && link_.in(REG_DEVICE) != link_.deviceSelect) {
                platform::print(link_.io, "No device answers at port %X (%s): it is no packet device; nothing was sent\n",
                                link_.channelBase, link_.deviceSelect == 0xB0 ? "slave" : "master");
                return PacketFailure::NoDevice;
            }
            platform::print(link_.io, "wait BSY/DRQ clear out of retry count %x\n", status);
            return PacketFailure::NeverReady;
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

namespace {

// Whether the exchange has data to move (a buffer and at least one word).
bool wantsData(const Transfer& transfer) {
    if (transfer.length < 2) return false;
    if (transfer.direction == DataDirection::FromDevice) return transfer.fromDevice != nullptr;
    return transfer.direction == DataDirection::ToDevice && transfer.toDevice != nullptr;
}

// The end of a command: DRDY with BSY, DRQ and ERR clear, and the interrupt
// reason's CoD and IO both set (status 50h, reason 03h). A drive that was
// reset shows its power-on registers instead (status 00h, reason 01h).
bool properEnd(uint8_t status, uint8_t reason) {
    return (status & (STATUS_BSY | STATUS_DRDY | STATUS_DRQ | STATUS_ERR)) == STATUS_DRDY && (reason & 0x03) == 0x03;
}

}  // namespace

PortPacketEngine::Ending PortPacketEngine::commandLoop(const Packet& packet, const Transfer& transfer) {
    platform::Platform& io = link_.io;
    const bool commit = isCommitPacket(packet);
    const bool dataWanted = wantsData(transfer);
    std::optional<CommitWait> runsToEnd;
    if (commit) runsToEnd.emplace(io);
    bool refusalShown = false;
    bool moved = false;
    int settleWaits = 0;
    const int64_t commandStart = io.calendarTime();
    int64_t windowStart = commandStart;
    int64_t lastSecond = windowStart;
    for (;;) {
        link_.out(REG_DEVICE, link_.deviceSelect);
        // The final status is read after the data phase too: a packet whose
        // data moved and that then ends with ERR has failed.
        if (link_.in(REG_STATUS) & STATUS_ERR) return {Outcome::CheckBit, moved || !dataWanted};
        const uint8_t status = link_.in(REG_STATUS);
        if ((status & STATUS_BSY) == 0) {
            const uint8_t reason = link_.in(REG_CONTROL);
            const uint16_t phase = static_cast<uint16_t>((status << 8 | reason) & PHASE_MASK);
            if (!moved && (phase == PHASE_TO_HOST || phase == PHASE_TO_DRIVE)) {
                const Outcome outcome = moveData(phase, transfer);
                if (outcome != Outcome::Done) return {outcome, false};
                moved = true;
                continue;
            }
            if (commit && !properEnd(status, reason)) {
                // Only the drive's own end of the command ends the copy; what
                // a reset or a lost drive leaves in the registers does not.
                if (settleWaits++ < PHASE_WAITS) {
                    io.delayMs(PHASE_WAIT_MS);
                    continue;
                }
                platform::print(io, "The drive ended its copy without a proper end: status %02x, reason %02x\n", status,
                                reason);
                failure_ = commitEndedUnknown(io);
                return {Outcome::Failed, false};
            }
            if (!moved && dataWanted) {
                // Ended without a data phase: a failure when data were to move.
                platform::print(io,
                                transfer.direction == DataDirection::FromDevice ? "receive data short by %u bytes\n"
                                                                                : "outport data short by %u bytes\n",
                                static_cast<unsigned>(transfer.length & ~1u));
                return {Outcome::Failed, false};
            }
            return {Outcome::Done, moved};
        }

        if (io.keyPressed() && io.readKey() == platform::KEY_ESC) {
            // Once the drive copies its DRAM into its flash, nothing may stop
            // the wait: the task file is not touched until the drive is done.
            if (!commit) base::fatalError(base::ERR_USER_BREAK);
            commitCannotBeStopped(io, refusalShown);
        }
        const int64_t now = io.calendarTime();
        if (commit) {
            // The copy takes as long as it takes, within a bound; the wait
            // sleeps between its polls.
            if (now - commandStart > COMMIT_TIMEOUT_MS / 1000) {
                platform::print(io, "\nThe drive gave no end to its copy in %u minutes\n", COMMIT_TIMEOUT_MS / 60000);
                failure_ = commitEndedUnknown(io);
                return {Outcome::Failed, false};
            }
            if (now != lastSecond) {
                lastSecond = now;
                platform::print(io, ".");
            }
            io.delayMs(COMMIT_POLL_MS);
        } else if (now - windowStart > BUSY_SECONDS) {
            platform::print(io, "Wait command ready timeout\n");
            return {Outcome::Failed, false};
        } else if (now != lastSecond) {
            lastSecond = now;
            platform::print(io, ".");
        }
    }
}

PortPacketEngine::Outcome PortPacketEngine::moveData(uint16_t phase, const Transfer& transfer) {
    const bool toHost = phase == PHASE_TO_HOST;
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

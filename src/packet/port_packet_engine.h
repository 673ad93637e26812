// The packet transport over the task-file ports: the ATAPI PACKET command with
// its data moved a 16-bit word at a time by programmed I/O, on the channel and
// device of the run's drive. Never enters the controller's debug mode.
#pragma once

#include <cstdint>
#include <optional>

#include "link/link.h"
#include "packet/packet_transport.h"

namespace veldrune::packet {

// Status and interrupt-reason bits of the exchange.
constexpr uint8_t STATUS_BSY = 0x80;
constexpr uint8_t STATUS_DRDY = 0x40;
constexpr uint8_t STATUS_DRQ = 0x08;
constexpr uint8_t STATUS_ERR = 0x01;
constexpr uint8_t CMD_PACKET = 0xA0;

// Phase words: (status * 256 + interrupt reason) & 0x803.
constexpr uint16_t PHASE_MASK = 0x803;
constexpr uint16_t PHASE_PACKET = 0x801;   // DRQ, CoD = 1, IO = 0
constexpr uint16_t PHASE_TO_HOST = 0x802;  // DRQ, CoD = 0, IO = 1
constexpr uint16_t PHASE_TO_DRIVE = 0x800; // DRQ, CoD = 0, IO = 0

class PortPacketEngine : public PacketTransport {
public:
    // The link gives the ports (channelBase, deviceSelect) and the platform.
    explicit PortPacketEngine(link::Link& link) : link_(link) {}

    bool sendPacket(const Packet& packet, const Transfer& transfer) override;
    SenseWords requestSense() override;

private:
    enum class Outcome { Done, Failed, CheckBit };
    struct Ending {
        Outcome outcome = Outcome::Done;
        bool dataMoved = false;  // CheckBit: the data phase (if any) had moved all its data
    };

    // The failure when BSY/DRQ never clear (NoDevice, NeverReady).
    std::optional<PacketFailure> waitBusyDrqClear();
    bool waitPacketRequest();
    void writePacketWords(const Packet& packet);
    Ending commandLoop(const Packet& packet, const Transfer& transfer);
    Outcome moveData(uint16_t phase, const Transfer& transfer);
    uint16_t phaseWord(uint8_t status) {
        return static_cast<uint16_t>((status << 8 | link_.in(link::REG_CONTROL)) & PHASE_MASK);
    }

    link::Link& link_;
    bool answered_ = false;  // the device has taken a packet in this run
};

}  // namespace veldrune::packet

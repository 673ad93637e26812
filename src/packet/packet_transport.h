// How the packet commands reach the drive: send one packet with its data in
// one direction, and fetch the sense data after a reported error. The first
// transport is the task-file port engine; others (a kernel pass-through
// device) implement the same interface.
#pragma once

#include <array>
#include <cstdint>

#include "packet/packet.h"

namespace veldrune::packet {

enum class DataDirection : uint8_t {
    None,        // no data phase
    ToDevice,    // the buffer goes to the drive
    FromDevice,  // the drive fills the buffer
};

// The data of one exchange. length is the transfer length in bytes (moved as
// length / 2 words); it is sent to the drive even when no buffer is given.
struct Transfer {
    DataDirection direction = DataDirection::None;
    const uint8_t* toDevice = nullptr;  // ToDevice: length bytes
    uint8_t* fromDevice = nullptr;      // FromDevice: room for length bytes
    uint16_t length = 0;

    static Transfer none(uint16_t length) { return {DataDirection::None, nullptr, nullptr, length}; }
    static Transfer out(const uint8_t* data, uint16_t length) {
        return {DataDirection::ToDevice, data, nullptr, length};
    }
    static Transfer in(uint8_t* data, uint16_t length) { return {DataDirection::FromDevice, nullptr, data, length}; }
};

// The first 18 bytes of the sense data as nine 16-bit words, the earlier byte
// of each pair in the low half.
using SenseWords = std::array<uint16_t, 9>;

// An exchange that the drive refuses (ERR, CHECK CONDITION) is sent again
// after the sense data were read, up to this many times in all; then it
// counts as failed.
constexpr int PACKET_ATTEMPTS = 3;

class PacketTransport {
public:
    virtual ~PacketTransport() = default;

    // Sends the packet and moves the transfer's data. True when the exchange
    // ended well, false on a failure it reported on the console. Ends the run
    // (fatalError) when the drive never gets ready for a packet or the user
    // presses Esc while the drive is busy.
    virtual bool sendPacket(const Packet& packet, const Transfer& transfer) = 0;

    // Asks the drive for its sense data and prints them.
    virtual SenseWords requestSense() = 0;

    // The last sendPacket failed because the drive had been reset (a unit
    // attention on a DRAM write or the commit): what the DRAM held is lost.
    bool driveWasReset() const { return driveReset_; }

    // Whether the update keeps interrupts off and the USB controllers quiet
    // around its packets. The port engine's busy loops want that; a drive
    // reached through the kernel needs the interrupts (and, behind a USB
    // bridge, the USB controller) to answer at all.
    virtual bool needsQuietStretch() const { return true; }

protected:
    bool driveReset_ = false;
};

}  // namespace veldrune::packet

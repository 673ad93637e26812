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

// The longest the drive may take to copy its DRAM into its flash; a drive
// silent for longer is taken to have left the copy at an unknown point.
constexpr unsigned COMMIT_TIMEOUT_MS = 10 * 60 * 1000;

// Why the last sendPacket failed, where the caller must tell it apart. The
// transport has said what happened on the console; the kinds from NoDevice on
// end the command, which chooses the run's error line and status.
enum class PacketFailure : uint8_t {
    Other,         // this exchange failed; the caller may send it again
    DramLost,      // the drive may have lost what its DRAM held (a reset): upload again
    CopyNotRun,    // the copy into the flash provably did not run: the flash is unchanged
    NoDevice,      // nothing answers at the drive's position: no packet was sent
    NeverReady,    // the drive never cleared BSY/DRQ for a packet
    CopyUnknown,   // the copy into the flash came to no known end: never sent again
    NotMmc,        // the device is no optical (MMC) drive
    NoPermission,  // the kernel refused the command for lack of privilege
    DeviceGone,    // the device went away
};

// Whether no further packet may follow a failure of this kind.
constexpr bool endsTheCommand(PacketFailure failure) { return failure >= PacketFailure::NoDevice; }

class PacketTransport {
public:
    virtual ~PacketTransport() = default;

    // Sends the packet and moves the transfer's data. True when the exchange
    // ended well, false on a failure it reported on the console (lastFailure
    // says which). Only the user's Esc while the drive is busy (not during the
    // copy into the flash) ends the run from here (ERR_USER_BREAK).
    virtual bool sendPacket(const Packet& packet, const Transfer& transfer) = 0;

    // Asks the drive for its sense data and prints them.
    virtual SenseWords requestSense() = 0;

    // Why the last sendPacket failed (Other after a success).
    PacketFailure lastFailure() const { return failure_; }
    // The last sendPacket failed in a way that may have cost the DRAM what it
    // held (a reset, a refused DRAM write): the upload starts again.
    bool driveWasReset() const { return failure_ == PacketFailure::DramLost; }

    // Whether the update keeps interrupts off and the USB controllers quiet
    // around its packets. The port engine's busy loops want that; a drive
    // reached through the kernel needs the interrupts (and, behind a USB
    // bridge, the USB controller) to answer at all.
    virtual bool needsQuietStretch() const { return true; }

protected:
    PacketFailure failure_ = PacketFailure::Other;
};

}  // namespace veldrune::packet

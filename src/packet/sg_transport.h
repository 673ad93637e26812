// The packet transport through the kernel: each packet goes to a /dev/sr* or
// /dev/sg* device as one SG_IO request, with the kernel moving the data. For
// drives behind an AHCI controller or a USB bridge, which have no task-file
// ports. What the user sees follows the port engine: "Check Bit" and the
// sense line on CHECK CONDITION, bounded repeats, one dot per second of
// waiting, "Wait command ready timeout" when the command's time-out passes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "packet/packet_transport.h"
#include "platform/platform.h"
#include "platform/sg_device.h"

namespace veldrune::packet {

// The time-out the kernel enforces on every packet but the commit
// (COMMIT_TIMEOUT_MS, packet_transport.h).
constexpr unsigned PACKET_TIMEOUT_MS = 30 * 1000;

// The peripheral device type of an MMC (optical) drive in INQUIRY byte 0.
constexpr uint8_t MMC_DEVICE_TYPE = 0x05;

struct DriveIdentity {
    std::string vendor;    // INQUIRY bytes 8-15, blanks trimmed
    std::string product;   // bytes 16-31
    std::string revision;  // bytes 32-35
};

class SgTransport : public PacketTransport {
public:
    // path names the device in the lines the transport prints.
    SgTransport(platform::Platform& io, platform::SgDevice& device, std::string path)
        : io_(io), device_(device), path_(std::move(path)) {}

    // Fails with NoPermission when the kernel refuses the command for lack of
    // privilege, DeviceGone when the device has gone (CopyUnknown for the
    // commit: the flash is then in an unknown state, as after any commit that
    // did not come to a known end). Ends the run itself only when Esc was
    // pressed while the drive was busy (ERR_USER_BREAK).
    bool sendPacket(const Packet& packet, const Transfer& transfer) override;
    // Prints the sense data of the last CHECK CONDITION; the kernel fetched
    // them with it. Sends the sense packet when it did not.
    SenseWords requestSense() override;
    bool needsQuietStretch() const override { return false; }

    // INQUIRY. Nothing, with the line that says why, when the device does not
    // answer it or is not an MMC drive (lastFailure NotMmc), is gone or
    // refuses it for lack of privilege.
    std::optional<DriveIdentity> identify();

private:
    enum class Outcome { Done, CheckCondition, TimedOut, Failed, NotScsi, Gone, NotPermitted };
    struct Result {
        Outcome outcome = Outcome::Done;
        std::string reason;    // Failed, NotScsi, Gone, NotPermitted: what went wrong
        unsigned shortBy = 0;  // Done, CheckCondition: bytes of the data phase that did not move
    };

    Result exchange(const uint8_t* cdb, uint8_t cdbLength, const Transfer& transfer, unsigned timeoutMs,
                    bool commit);
    Result resultOf(const sg_io_hdr_t& request, int error);
    void tick(bool commit);
    // Says why the device cannot be used (no permission, gone): NoPermission
    // or DeviceGone.
    PacketFailure unusable(const Result& result, uint8_t opcode);

    platform::Platform& io_;
    platform::SgDevice& device_;
    std::string path_;
    std::array<uint8_t, 32> sense_{};
    uint8_t senseLength_ = 0;
    bool escPressed_ = false;
    bool stopRefusalShown_ = false;
};

}  // namespace veldrune::packet

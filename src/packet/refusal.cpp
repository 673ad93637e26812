#include "packet/refusal.h"

#include "base/error_code.h"
#include "platform/console.h"

namespace veldrune::packet {

namespace {
constexpr uint8_t KEY_NOT_READY = 0x02;
constexpr uint8_t KEY_ILLEGAL_REQUEST = 0x05;
constexpr uint8_t KEY_UNIT_ATTENTION = 0x06;
}  // namespace

AfterRefusal afterRefusal(const Packet& packet, const SenseWords& sense) {
    // Fixed or descriptor-less sense of the current or a deferred error; the
    // key is in byte 2.
    const uint8_t response = static_cast<uint8_t>(sense[0] & 0x7F);
    const bool known = response == 0x70 || response == 0x71;
    const uint8_t key = static_cast<uint8_t>(sense[1] & 0x0F);
    const bool dramPacket = packet[0] == DRAM_WRITE_PACKET[0] && packet[1] == DRAM_WRITE_PACKET[1];
    const bool commit = isCommitPacket(packet);
    if (known && key == KEY_UNIT_ATTENTION && (dramPacket || commit)) return AfterRefusal::DriveReset;
    if (commit && !(known && (key == KEY_NOT_READY || key == KEY_ILLEGAL_REQUEST))) return AfterRefusal::Unknown;
    return AfterRefusal::Resend;
}

void commitEndedUnknown(platform::Platform& io) {
    platform::print(io, "The drive's flash is in an unknown state: its copy from DRAM did not come to a known end\n");
    base::fatalError(base::ERR_WRITE_FLASH);
}

void commitCannotBeStopped(platform::Platform& io, bool& shown) {
    if (shown) return;
    shown = true;
    platform::print(io, "\nThe drive is copying its DRAM into its flash: this cannot be stopped\n");
}

}  // namespace veldrune::packet

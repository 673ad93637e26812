/*
 * Decodes the sense words of a refused packet and combines them with the kind of packet and
 * whether its data moved to choose the next step of a transport's send loop. The decision itself
 * has no side effects; the step built on it prints the messages, fills in the caller's failure
 * code and limits the tries. The two commit messages also serve a transport outside a refusal, as
 * when a commit times out or a key is pressed during it.
 */
#include "packet/refusal.h"

#include "platform/console.h"

namespace veldrune::packet {

namespace {
constexpr uint8_t KEY_RECOVERED_ERROR = 0x01;
constexpr uint8_t KEY_NOT_READY = 0x02;
constexpr uint8_t KEY_ILLEGAL_REQUEST = 0x05;
constexpr uint8_t KEY_UNIT_ATTENTION = 0x06;

bool isDramWrite(const Packet& packet) {
    return packet[0] == DRAM_WRITE_PACKET[0] && packet[1] == DRAM_WRITE_PACKET[1];
}
}  // namespace

Sense readSense(const SenseWords& words) {
    // Each word holds two bytes, low byte first: the words 0070h, 0005h give byte 0 = 70h and byte
    // 2 = 05h, which reads as an illegal request.
    auto byte = [&words](size_t i) { return static_cast<uint8_t>(i % 2 == 0 ? words[i / 2] : words[i / 2] >> 8); };
    Sense sense;
    // The top bit is not part of the response code, so F0h is read as 70h.
    switch (byte(0) & 0x7F) {
        case 0x70:
        case 0x71:  // fixed format: key in byte 2, ASC and ASCQ in bytes 12 and 13
            return {true, static_cast<uint8_t>(byte(2) & 0x0F), byte(12), byte(13)};
        case 0x72:
        case 0x73:  // descriptor format: key, ASC and ASCQ in bytes 1 to 3
            return {true, static_cast<uint8_t>(byte(1) & 0x0F), byte(2), byte(3)};
        default: return sense;
    }
}

AfterRefusal afterRefusal(const Packet& packet, const SenseWords& words, bool dataMoved) {
    const Sense sense = readSense(words);
    const bool dramWrite = isDramWrite(packet);
    const bool commit = isCommitPacket(packet);
    // Tested before the kind of packet, so a DRAM write or commit that succeeded after a recovery
    // is not repeated. If the data did not all move, key 1 falls through to DramLost, Unknown or
    // Resend.
    if (sense.valid && sense.key == KEY_RECOVERED_ERROR && dataMoved) return AfterRefusal::Completed;
    if (dramWrite) return sense.valid && sense.key == KEY_ILLEGAL_REQUEST ? AfterRefusal::Resend : AfterRefusal::DramLost;
    if (!commit) return AfterRefusal::Resend;
    if (!sense.valid) return AfterRefusal::Unknown;
    if (sense.key == KEY_UNIT_ATTENTION) return AfterRefusal::DramLost;
    if (sense.key == KEY_NOT_READY || sense.key == KEY_ILLEGAL_REQUEST) return AfterRefusal::CopyNotRun;
    return AfterRefusal::Unknown;
}

NextStep stepAfterRefusal(platform::Platform& io, const Packet& packet, const SenseWords& sense, bool dataMoved,
                          int attempt, PacketFailure& failure) {
    switch (afterRefusal(packet, sense, dataMoved)) {
        case AfterRefusal::Completed:
            platform::print(io, "The drive recovered from an error: the command completed\n");
            return NextStep::Succeeded;
        case AfterRefusal::DramLost:
            // Unreadable sense leaves key 0 and so gets the second text.
            platform::print(io, readSense(sense).key == KEY_UNIT_ATTENTION
                                    ? "The drive was reset: what its DRAM held is lost, the upload starts again\n"
                                    : "The drive may not hold what was sent into its DRAM: the upload starts again\n");
            failure = PacketFailure::DramLost;
            return NextStep::Failed;
        case AfterRefusal::Unknown: failure = commitEndedUnknown(io); return NextStep::Failed;
        // Set before the attempt limit is tested, so a commit that uses up its tries still reports
        // that its copy did not run.
        case AfterRefusal::CopyNotRun: failure = PacketFailure::CopyNotRun; break;
        case AfterRefusal::Resend: break;
    }
    // A drive that rejects the packet every time (one without these
    // commands) must not hold the run: the exchange fails after a few.
    if (attempt < PACKET_ATTEMPTS) return NextStep::SendAgain;
    platform::print(io, "packet rejected %d times\n", attempt);
    return NextStep::Failed;
}

PacketFailure commitEndedUnknown(platform::Platform& io) {
    platform::print(io, "The drive's flash is in an unknown state: its copy from DRAM did not come to a known end\n");
    return PacketFailure::CopyUnknown;
}

void commitCannotBeStopped(platform::Platform& io, bool& shown) {
    if (shown) return;
    shown = true;
    platform::print(io, "\nThe drive is copying its DRAM into its flash: this cannot be stopped\n");
}

}  // namespace veldrune::packet

// ATAPI command packets: twelve bytes, the four templates of the packet path
// and the builder that fills a template's address and length fields.
#pragma once

#include <array>
#include <cstdint>

namespace veldrune::packet {

constexpr int PACKET_SIZE = 12;
using Packet = std::array<uint8_t, PACKET_SIZE>;

// REQUEST SENSE, allocation length 18 bytes.
constexpr Packet SENSE_PACKET{0x03, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// WRITE BUFFER mode 06, buffer ID 0: the data go into the drive's DRAM.
constexpr Packet DRAM_WRITE_PACKET{0x3B, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// WRITE BUFFER mode 07, buffer ID 0: the drive copies its DRAM into its flash.
constexpr Packet DRAM_COMMIT_PACKET{0x3B, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// Opcode 0x3B mode 02, buffer ID 0: the drive answers with flash bytes.
constexpr Packet READ_PACKET{0x3B, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// A copy of the template with bytes 3-5 = address bits 23-0 and bytes 6-8 =
// length bits 23-0, most significant byte first; bytes 2 and 9-11 are 0.
Packet buildPacket(const Packet& templ, uint32_t address, uint32_t length);

// The commit packet is the one exchange that may keep the drive busy for
// longer than the busy time-out.
inline bool isCommitPacket(const Packet& packet) {
    return packet[0] == DRAM_COMMIT_PACKET[0] && packet[1] == DRAM_COMMIT_PACKET[1];
}

}  // namespace veldrune::packet

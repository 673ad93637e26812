/*
 * Each send function builds its packet from a template and hands it, with a matching data
 * transfer, to the transport, whose result it returns unchanged.
 */
#include "packet/packet_builders.h"

namespace veldrune::packet {

Packet buildPacket(const Packet& templ, uint32_t address, uint32_t length) {
    Packet packet{};
    packet[0] = templ[0];
    packet[1] = templ[1];
    // The casts keep the low byte of each shift, so address 0x12345678 becomes 34 56 78 and its
    // top byte is dropped.
    packet[3] = static_cast<uint8_t>(address >> 16);
    packet[4] = static_cast<uint8_t>(address >> 8);
    packet[5] = static_cast<uint8_t>(address);
    packet[6] = static_cast<uint8_t>(length >> 16);
    packet[7] = static_cast<uint8_t>(length >> 8);
    packet[8] = static_cast<uint8_t>(length);
    return packet;
}

bool packetWriteDram(PacketTransport& transport, uint32_t address, uint32_t length, const uint8_t* buffer) {
    return transport.sendPacket(buildPacket(DRAM_WRITE_PACKET, address, length),
                                Transfer::out(buffer, static_cast<uint16_t>(length)));
}

bool packetDramToFlash(PacketTransport& transport, uint32_t address, uint32_t length) {
    // Without a buffer no data move, yet the port engine still announces these 12 bytes as 6
    // words.
    return transport.sendPacket(buildPacket(DRAM_COMMIT_PACKET, address, length), Transfer::none(PACKET_SIZE));
}

bool packetRead(PacketTransport& transport, uint32_t address, uint32_t length, uint8_t* buffer) {
    return transport.sendPacket(buildPacket(READ_PACKET, address, length),
                                Transfer::in(buffer, static_cast<uint16_t>(length)));
}

}  // namespace veldrune::packet

// The three packets of the packet commands, built and sent through a transport.
#pragma once

#include <cstdint>

#include "packet/packet_transport.h"

namespace veldrune::packet {

// The bytes the packet commands move in one packet, to the DRAM or from the flash.
constexpr uint32_t PACKET_BYTES = 8192;

// Sends length bytes of buffer into the drive's DRAM at address (WRITE BUFFER
// mode 06). The transfer length is the low 16 bits of length.
bool packetWriteDram(PacketTransport& transport, uint32_t address, uint32_t length, const uint8_t* buffer);

// Has the drive copy its DRAM into its flash (WRITE BUFFER mode 07). No data
// move; the drive may stay busy for a long time.
bool packetDramToFlash(PacketTransport& transport, uint32_t address, uint32_t length);

// Reads length bytes of the drive's flash from address into buffer (0x3B mode
// 02). The transfer length is the low 16 bits of length.
bool packetRead(PacketTransport& transport, uint32_t address, uint32_t length, uint8_t* buffer);

}  // namespace veldrune::packet

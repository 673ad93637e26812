// Reading stretches of flash block by block, and comparing flash with the
// bytes of an image.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "flash/flash_state.h"
#include "link/link.h"

namespace veldrune::flash {

constexpr uint32_t TRANSFER_SIZE = 2048;

// Block size of the reads: 2,048 bytes for a serial flash, 256 otherwise.
inline uint32_t readBlockSize(const FlashState& flash) {
    return flash.writeAlgorithm == WRT_SERIAL ? 2048u : 256u;
}

// Reads one block from address into transfer (at least TRANSFER_SIZE bytes)
// and returns the 16-bit wrapping sum of its bytes.
uint16_t readFlashBlock(link::Link& link, const FlashState& flash, uint32_t address, uint8_t* transfer);

// Called after each block of readRange with the bytes of into read so far;
// false stops the read there.
using AfterBlock = std::function<bool(uint32_t done)>;

// The one read of a stretch of flash: into.size() bytes from start, block
// after block (blocks begin at start and step by readBlockSize; the last one
// is read whole and only its part inside the range kept). Returns the 16-bit
// wrapping sum of the bytes stored into `into`.
uint16_t readRange(link::Link& link, const FlashState& flash, uint32_t start, std::span<uint8_t> into,
                   const AfterBlock& afterBlock = nullptr);

// Compares expected.size() bytes of flash from address with expected, byte
// by byte through the byte window; false at the first difference.
bool verifyFlashBlock(link::Link& link, std::span<const uint8_t> expected, uint32_t address);

// What a read-back found.
enum class ReadBack { Same, Differs };

// Reads [start, start + length) back (the blocks that hold it, from the one
// that holds start) and compares each byte with expected(address). Stops
// after the block of the first difference, with Differs and its address in
// firstDifference.
ReadBack readBackCompare(link::Link& link, const FlashState& flash, uint32_t start, uint32_t length,
                         const std::function<uint8_t(uint32_t)>& expected, uint32_t& firstDifference);

// readBackCompare against erased bytes (0xFF).
ReadBack readBackBlank(link::Link& link, const FlashState& flash, uint32_t start, uint32_t length,
                       uint32_t& firstDifference);

}  // namespace veldrune::flash

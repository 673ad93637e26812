// Reading a block of flash into the transfer buffer, and comparing flash with
// the bank held in BankBuffers.
#pragma once

#include <cstdint>
#include <functional>

#include "flash/flash_state.h"
#include "image/bank_buffers.h"
#include "link/link.h"

namespace veldrune::flash {

constexpr uint32_t TRANSFER_SIZE = 2048;

// Block size of the reads: 2,048 bytes for a serial flash, 256 otherwise.
inline uint32_t readBlockSize(const FlashState& flash) {
    return flash.writeAlgorithm == WRT_SERIAL ? 2048u : 256u;
}

// What a block operation did: whether it succeeded, and the 16-bit wrapping
// sum of the block's bytes.
struct BlockResult {
    bool done = false;
    uint16_t sum = 0;
};

// Where the image bytes of a block begin in the bank buffers.
struct BankPosition {
    uint8_t slot = 0;
    uint32_t offset = 0;
};

// Reads one block from address into transfer (at least TRANSFER_SIZE bytes).
BlockResult readFlashBlock(link::Link& link, const FlashState& flash, uint32_t address, uint8_t* transfer);

// readFlashBlock tried up to 11 times: done is false only when every attempt failed.
BlockResult readFlashBlockRetried(link::Link& link, const FlashState& flash, uint32_t address, uint8_t* transfer);

// Compares count bytes of flash from address with the bank buffer from
// position at; false at the first difference. A count of 0 compares nothing.
bool verifyFlashBlock(link::Link& link, const image::BankBuffers& bank, BankPosition at, uint32_t address,
                      uint16_t count);

// What a read-back found.
enum class ReadBack { Same, Differs, ReadFailed };

// Reads [start, start + length) back in blocks (readFlashBlockRetried) and
// compares each byte with expected(address). At the first difference stops
// with Differs and its address in firstDifference.
ReadBack readBackCompare(link::Link& link, const FlashState& flash, uint32_t start, uint32_t length,
                         const std::function<uint8_t(uint32_t)>& expected, uint32_t& firstDifference);

// readBackCompare against erased bytes (0xFF).
ReadBack readBackBlank(link::Link& link, const FlashState& flash, uint32_t start, uint32_t length,
                       uint32_t& firstDifference);

}  // namespace veldrune::flash

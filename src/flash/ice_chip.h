// The ICE28LF010: a 128 KB flash with a command set of its own and no JEDEC
// identification. Its write path is opened and closed by two sequences of
// seven reads; every command cycle goes to address 0xFFFF. No status is
// polled: fixed waits cover each operation.
#pragma once

#include <cstdint>
#include <optional>

#include "flash/block_read.h"
#include "flash/erase.h"
#include "flash/flash_state.h"
#include <span>
#include "link/link.h"

namespace veldrune::flash {

constexpr const char* ICE_CHIP_NAME = "ICE28LF010";
constexpr uint32_t ICE_FLASH_SIZE = 0x20000;
constexpr uint32_t ICE_ERASE_BLOCK = 128;

// Takes the chip as an ICE28LF010 without asking it: name and size.
void takeIceChip(FlashState& flash);

// The seven reads that open (closing false) or close the write path.
void iceReadSequence(link::Link& link, bool closing);

// Erases the whole chip (no blocks given), otherwise the 128-byte blocks of
// the range (at least one block), with its progress line.
void eraseIceFlash(link::Link& link, std::optional<FlashRange> blocks);

// Erases the 128-byte block at address, without a progress line.
void eraseIceBlock(link::Link& link, uint32_t address);

// Programs the page (flash.pageSize bytes of the image) to address, one byte
// per program command; returns their 16-bit sum.
uint16_t programIceBlock(link::Link& link, std::span<const uint8_t> page, uint32_t address);

// Percentage of done out of total, 0 when there is no total.
uint16_t progressPercent(uint32_t done, uint32_t total);

}  // namespace veldrune::flash

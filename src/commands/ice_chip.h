// The ICE28LF010: a 128 KB flash with a command set of its own and no JEDEC
// identification. Its write path is opened and closed by two sequences of
// seven reads; every command cycle goes to address 0xFFFF. No status is
// polled: fixed waits cover each operation.
#pragma once

#include <cstdint>

#include "commands/run.h"
#include "flash/block_read.h"

namespace veldrune::commands {

constexpr const char* ICE_CHIP_NAME = "ICE28LF010";
constexpr uint32_t ICE_FLASH_SIZE = 0x20000;
constexpr uint32_t ICE_ERASE_BLOCK = 128;

// Takes the chip as an ICE28LF010 without asking it: name and size.
void takeIceChip(flash::FlashState& flash);

// The seven reads that open (closing false) or close the write path; a read
// that fails ends the run with ERR_READ_FLASH.
void iceReadSequence(Run& run, bool closing);

// Erases the whole chip when the run has two or more files, otherwise the
// 128-byte blocks of one run of fileCount banks from startAddress (at least
// one block), with its progress line. False when a write cycle failed.
bool eraseIceFlash(Run& run);

// Programs pageSize bytes of the bank buffers from position from to address,
// one byte per program command; the result holds their sum.
flash::BlockResult programIceBlock(Run& run, flash::BankPosition from, uint32_t address);

// Percentage of done out of total, 0 when there is no total.
uint16_t progressPercent(uint32_t done, uint32_t total);

}  // namespace veldrune::commands

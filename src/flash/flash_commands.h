// JEDEC command sequences through the byte window, and the toggle-bit poll
// that waits for an embedded program or erase operation to end.
#pragma once

#include <cstdint>

#include "flash/flash_state.h"
#include "link/link.h"

namespace veldrune::flash {

constexpr uint8_t FLASH_RESET = 0xF0;
constexpr uint8_t FLASH_ID_MODE = 0x90;
constexpr uint8_t FLASH_PROGRAM = 0xA0;
constexpr uint8_t FLASH_ERASE_SETUP = 0x80;
constexpr uint8_t FLASH_CHIP_ERASE = 0x10;
constexpr uint8_t FLASH_PROTECTION_QUERY = 0x60;
constexpr uint8_t FLASH_UNLOCK = 0x40;

// The three cycles of the command-address set in force.
void sendFlashCommand(link::Link& link, const FlashState& flash, uint8_t command);
// The two unlock cycles, then data at an address of the caller's choice.
void sendFlashCommandAt(link::Link& link, const FlashState& flash, uint32_t address, uint8_t data);
// The JEDEC reset (0xF0) before an erase or a write is tried again. A serial
// flash takes no JEDEC sequence through the byte window (its status stays
// 0x71, so the byte access would wait for ever): nothing is sent to it.
void resetFlashChip(link::Link& link, const FlashState& flash);
// Polls address until two successive reads agree in bit 6; false when they
// never do within the poll limit.
bool waitFlashReady(link::Link& link, const FlashState& flash, uint32_t address);

}  // namespace veldrune::flash

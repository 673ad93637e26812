// The table of known IDE and SATA host controllers and how each is looked up
// on the PCI bus. A present row gives the base ports of its two channels; the
// legacy row stands for the ISA-compatible channels at 0x1F0 and 0x170.
#pragma once

#include <array>
#include <cstdint>

#include "platform/platform.h"

namespace veldrune::discovery {

struct ControllerEntry {
    uint16_t vendorId;
    uint16_t deviceId;
    uint16_t primaryBase;
    uint16_t secondaryBase;
    uint8_t present;
    const char* name;  // at most 10 characters
};

constexpr int CONTROLLER_ROWS = 13;
constexpr int LEGACY_ROW = 0;
constexpr int FIRST_PCI_ROW = 1;
constexpr int LAST_PCI_ROW = 11;  // row 12 ("Unknown") is never looked up nor probed

constexpr uint16_t LEGACY_PRIMARY_BASE = 0x1F0;
constexpr uint16_t LEGACY_SECONDARY_BASE = 0x170;

using ControllerTable = std::array<ControllerEntry, CONTROLLER_ROWS>;

// The table as it stands before any lookup: only the legacy row present.
ControllerTable initialControllerTable();

// Looks row i (1..11) up: the first device with its IDs, the I/O bases from
// base address registers 0 and 2. A controller not found leaves its row as it
// was. A legacy-mode controller (register 0 reads 0) takes the legacy channels
// over from row 0. A configuration read that fails leaves the row not present:
// no port is taken from a read that did not happen.
void findController(platform::Platform& io, ControllerTable& table, int row);

// Whether a channel base names eight task-file ports (never ports 0 to 7, and
// never a range that runs past port 0xFFFF).
constexpr bool usableChannelBase(uint16_t base) { return base >= 8 && base <= 0xFFF8; }

}  // namespace veldrune::discovery

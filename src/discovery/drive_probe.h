// The probe of a controller's four drive positions for ATAPI devices.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/settings.h"
#include "discovery/controller_table.h"
#include "platform/platform.h"

namespace veldrune::discovery {

constexpr int MAX_DRIVES = 8;

// The drives found by the scan, in the order found. Devices found once the
// list is full are counted in notListed and not kept.
struct DriveList {
    std::array<base::DriveEntry, MAX_DRIVES> entries{};
    std::array<std::string, MAX_DRIVES> models{};  // as readDriveModels found them; empty: not told
    uint8_t count = 0;
    unsigned notListed = 0;
};

// Probes the positions primary master, primary slave, secondary master and
// secondary slave of the row, each with interrupts off, and appends an entry
// for every ATAPI device that answers. A channel whose base names no task
// file (0, or past port 0xFFFF) is not probed.
void probeController(platform::Platform& io, const ControllerTable& table, int row, DriveList& drives);

// The model string of the ATAPI device at this position from its IDENTIFY
// PACKET DEVICE data (words 27 to 46), asked outside the debug mode with
// interrupts off; empty when the device gives no data within half a second.
std::string readDriveModel(platform::Platform& io, uint16_t base, uint8_t select);

// The model of every drive of the list.
void readDriveModels(platform::Platform& io, DriveList& drives);

}  // namespace veldrune::discovery

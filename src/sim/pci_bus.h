// The PCI devices of the simulated PC, as the PCI BIOS shows them: found by
// vendor and device ID (the index-th of that kind, in the order listed), with
// configuration words given per device. The vendor and device IDs answer at
// offsets 0 and 2 unless given otherwise; other offsets not given read 0. An
// address without a device reads 0xFFFF. A device can have offsets whose read
// fails (the BIOS answers with the carry flag set).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace veldrune::sim {

struct PciDevice {
    uint16_t vendorId = 0;
    uint16_t deviceId = 0;
    platform::PciAddress address;
    std::map<uint8_t, uint16_t> config;  // offset -> word
    std::set<uint8_t> unreadable;        // offsets whose read fails
    std::string where;                   // the machine-file table, for messages
};

class PciBus {
public:
    void add(const PciDevice& device) { devices_.push_back(device); }
    const std::vector<PciDevice>& devices() const { return devices_; }

    bool find(uint16_t vendorId, uint16_t deviceId, uint16_t index, platform::PciAddress& found) const {
        for (const PciDevice& d : devices_) {
            if (d.vendorId != vendorId || d.deviceId != deviceId) continue;
            if (index-- == 0) {
                found = d.address;
                return true;
            }
        }
        return false;
    }

    // False when the read fails (value is then left as it was).
    bool readConfigWord(const platform::PciAddress& where, uint8_t offset, uint16_t& value) const {
        for (const PciDevice& d : devices_) {
            if (d.address.domain != where.domain || d.address.bus != where.bus ||
                d.address.device != where.device || d.address.function != where.function)
                continue;
            if (d.unreadable.count(offset) != 0) return false;
            if (auto it = d.config.find(offset); it != d.config.end()) {
                value = it->second;
            } else {
                value = offset == 0 ? d.vendorId : offset == 2 ? d.deviceId : 0x0000;
            }
            return true;
        }
        value = 0xFFFF;
        return true;
    }

private:
    std::vector<PciDevice> devices_;
};

}  // namespace veldrune::sim

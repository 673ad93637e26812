// PCI devices and their configuration space through Linux sysfs
// (/sys/bus/pci/devices/<dddd:bb:dd.f>/{vendor,device,class,config,driver}).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/pci_address.h"

namespace veldrune::host {

using namespace veldrune::platform;

class PciSysfs {
public:
    explicit PciSysfs(std::filesystem::path root = "/sys/bus/pci/devices") : root_(std::move(root)) {}

    struct Device {
        std::string name;  // dddd:bb:dd.f
        PciAddress address;
        uint16_t vendorId = 0;
        uint16_t deviceId = 0;
        int32_t classCode = -1;  // base << 16 | sub << 8 | interface; -1 unknown
    };

    // Every device, in the order of their names (domain, bus, device, function).
    const std::vector<Device>& devices();

    // The index-th device (from 0) with these IDs, in that order.
    bool find(uint16_t vendorId, uint16_t deviceId, uint16_t index, PciAddress& found);
    // One configuration word; false when the device or the offset cannot be read.
    bool readConfigWord(const PciAddress& where, uint8_t offset, uint16_t& value) const;
    // The class code of a device by name, -1 when unknown.
    int32_t classOf(const std::string& name);
    // The name of the driver bound to the device, empty when none.
    std::string driverOf(const std::string& name) const;

private:
    std::filesystem::path root_;
    std::vector<Device> devices_;
    bool loaded_ = false;
};

}  // namespace veldrune::host

// Who decodes and who owns a range of I/O ports, from the kernel's table of
// I/O regions (/proc/ioports) and the PCI class codes of the devices in it.
//
// /proc/ioports lists regions as "first-last : name", nested by indentation:
// a PCI device's decoded range is named by its address ("0000:00:01.1"; the
// kernel lists the legacy IDE ports of a controller in legacy mode this way
// too), and a driver that requested ports appears with its own name below it
// ("ata_piix", "uhci_hcd") or alone ("pata_legacy").
#pragma once

#include "platform/pci_address.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace veldrune::host {

using namespace veldrune::platform;

struct IoRegion {
    uint32_t first = 0;
    uint32_t last = 0;
    int depth = 0;  // nesting level, 0 at the top
    std::string name;
};

// The regions in the order of the text; lines that are not regions are skipped.
std::vector<IoRegion> parseIoPorts(std::string_view text);

using platform::isPciDeviceName;

enum class PortsUse {
    Usable,       // decoded by an ATA/storage or USB controller, no driver on it
    DriverOwned,  // a driver requested (part of) the range
    NotDecoded,   // no PCI device decodes it
    OtherDevice,  // a PCI device decodes it that is no storage or USB controller
};

struct PortsCheck {
    PortsUse use = PortsUse::NotDecoded;
    uint32_t first = 0;  // the device's whole decoded range containing the ports
    uint32_t last = 0;
    std::string device;  // the PCI device decoding them, when one does
    std::string owner;   // the driver's region name, for DriverOwned
};

// PCI class code (base class << 16 | subclass << 8 | interface) of a device by
// its name, or a negative value when unknown.
using PciClassOf = std::function<int32_t(const std::string& device)>;

// Checks the ports first..last. A storage (class 01) or USB (class 0c03)
// device must decode all of them; a driver's region overlapping them makes
// them DriverOwned whoever decodes them.
PortsCheck checkPorts(const std::vector<IoRegion>& regions, uint32_t first, uint32_t last, const PciClassOf& classOf);

}  // namespace veldrune::host

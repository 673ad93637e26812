// PCI addresses in the text form Linux names devices by: "dddd:bb:dd.f".
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace veldrune::platform {

// "dddd:bb:dd.f" (hex digits): a PCI device's own name, as in /proc/ioports.
bool isPciDeviceName(std::string_view name);

std::string pciAddressText(const PciAddress& address);
// False when name is no such address (or its domain is beyond 16 bits).
bool parsePciName(const std::string& name, PciAddress& address);

}  // namespace veldrune::platform

/*
 * Checks, prints and parses PCI names. parsePciName lets isPciDeviceName settle the exact shape
 * first, because sscanf alone would also take shorter fields or trailing text.
 */
#include "platform/pci_address.h"

#include <cctype>
#include <cstdio>

namespace veldrune::platform {

namespace {

bool hexDigits(std::string_view text, size_t count) {
    if (text.size() != count) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

bool isPciDeviceName(std::string_view name) {
    // dddd:bb:dd.f
    return name.size() == 12 && hexDigits(name.substr(0, 4), 4) && name[4] == ':' && hexDigits(name.substr(5, 2), 2) &&
           name[7] == ':' && hexDigits(name.substr(8, 2), 2) && name[10] == '.' &&
           name[11] >= '0' && name[11] <= '7';
}

std::string pciAddressText(const PciAddress& a) {
    char text[24];
    std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", static_cast<unsigned>(a.domain),
                  static_cast<unsigned>(a.bus), static_cast<unsigned>(a.device), static_cast<unsigned>(a.function));
    return text;
}

bool parsePciName(const std::string& name, PciAddress& address) {
    unsigned domain = 0, bus = 0, device = 0, function = 0;
    if (!isPciDeviceName(name) ||
        std::sscanf(name.c_str(), "%4x:%2x:%2x.%1x", &domain, &bus, &device, &function) != 4)
        return false;
    // The shape still admits a device number that is too large: "0000:00:20.0" gives 0x20, above
    // 0x1F. address is written only after this check, so a failure leaves it unchanged.
    if (domain > 0xFFFF || bus > 0xFF || device > 0x1F || function > 7) return false;
    address.domain = static_cast<uint16_t>(domain);
    address.bus = static_cast<uint8_t>(bus);
    address.device = static_cast<uint8_t>(device);
    address.function = static_cast<uint8_t>(function);
    return true;
}

}  // namespace veldrune::platform

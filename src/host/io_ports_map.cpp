/*
 * Turns the text of the I/O region table into a flat list and judges a port range against it.
 * parseIoPorts() keeps the nesting only as a depth number, and checkPorts() uses that number to
 * find the innermost device region and the innermost driver region in one pass. The verdict then
 * goes by rank: a driver first, then incomplete decoding, then the class of the device.
 */
#include "host/io_ports_map.h"

#include <cctype>

namespace veldrune::host {

namespace {

// Eight digits are the most that fit in 32 bits, so the multiplication below cannot overflow. On
// failure value may hold a partial result, and the caller drops the whole line.
bool parseHex(std::string_view text, uint32_t& value) {
    if (text.empty() || text.size() > 8) return false;
    value = 0;
    for (char c : text) {
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : std::isxdigit(static_cast<unsigned char>(c))
                              ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                              : -1;
        if (digit < 0) return false;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return true;
}

// Both ends are inclusive, so ranges that share a single port overlap.
bool overlaps(const IoRegion& r, uint32_t first, uint32_t last) { return r.first <= last && first <= r.last; }

// Bus windows and the like: regions that neither decode for a device nor belong to a driver.
bool isBusWindow(std::string_view name) { return name.rfind("PCI Bus", 0) == 0; }

// A storage device is known by its base class alone, USB by base class and subclass: 0x010180 >>
// 16 gives 0x01, 0x0C0300 >> 8 gives 0x0C03. Negative codes mean unknown and are refused before
// the shifts.
bool isStorageOrUsb(int32_t code) {
    if (code < 0) return false;
    return (code >> 16) == 0x01 || (code >> 8) == 0x0C03;
}

}  // namespace

std::vector<IoRegion> parseIoPorts(std::string_view text) {
    std::vector<IoRegion> regions;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        size_t indent = 0;
        while (indent < line.size() && line[indent] == ' ') ++indent;
        const size_t dash = line.find('-', indent);
        const size_t colon = line.find(" : ", indent);
        // The dash must come before the separator, otherwise a dash inside the name would be taken
        // for the one of the range.
        if (dash == std::string_view::npos || colon == std::string_view::npos || dash > colon) continue;
        IoRegion r;
        if (!parseHex(line.substr(indent, dash - indent), r.first) ||
            !parseHex(line.substr(dash + 1, colon - dash - 1), r.last) || r.last < r.first)
            continue;
        // Each nesting level is two spaces, so four spaces give depth 2.
        r.depth = static_cast<int>(indent / 2);
        std::string_view name = line.substr(colon + 3);
        while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.remove_suffix(1);
        r.name = std::string(name);
        regions.push_back(std::move(r));
    }
    return regions;
}

PortsCheck checkPorts(const std::vector<IoRegion>& regions, uint32_t first, uint32_t last, const PciClassOf& classOf) {
    PortsCheck check;
    const IoRegion* decoder = nullptr;
    const IoRegion* owner = nullptr;
    for (const IoRegion& r : regions) {
        if (!overlaps(r, first, last) || isBusWindow(r.name)) continue;
        if (isPciDeviceName(r.name)) {
            // The innermost device region wins (a bridge's window holds its devices).
            if (decoder == nullptr || r.depth >= decoder->depth) decoder = &r;
        } else if (owner == nullptr || r.depth >= owner->depth) {
            owner = &r;
        }
    }
    if (decoder != nullptr) {
        check.device = decoder->name;
        check.first = decoder->first;
        check.last = decoder->last;
    }
    // Tested before the decoding, so a driver's claim on even one port of the range is enough. The
    // bounds stay those of the device if there is one.
    if (owner != nullptr) {
        check.use = PortsUse::DriverOwned;
        check.owner = owner->name;
        if (decoder == nullptr) {
            check.first = owner->first;
            check.last = owner->last;
        }
        return check;
    }
    // One region has to cover the whole range; neighbouring regions are not joined. classOf is
    // called only after this test has passed.
    if (decoder == nullptr || decoder->first > first || decoder->last < last) {
        check.use = PortsUse::NotDecoded;
        return check;
    }
    check.use = isStorageOrUsb(classOf(decoder->name)) ? PortsUse::Usable : PortsUse::OtherDevice;
    return check;
}

}  // namespace veldrune::host

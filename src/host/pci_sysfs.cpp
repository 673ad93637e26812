/*
 * Answers questions about PCI devices from a sysfs folder tree. The first call of devices() scans
 * the tree into a sorted list, and find and classOf search that list, so devices that appear later
 * are not seen. readConfigWord and driverOf go to the file system on every call and show the
 * present state.
 */
#include "host/pci_sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <tuple>

namespace veldrune::host {

namespace {

// A sysfs attribute holding one hex number ("0x8086\n"); -1 when unreadable.
int64_t readHexAttribute(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text)) return -1;
    try {
        size_t used = 0;
        const unsigned long long v = std::stoull(text, &used, 16);
        // Trailing characters make the whole text invalid, and the limit of 32 bits keeps -1 apart
        // from every value that is accepted.
        if (used != text.size() || v > 0xFFFFFFFFull) return -1;
        return static_cast<int64_t>(v);
    } catch (...) {
        return -1;
    }
}

}  // namespace

const std::vector<PciSysfs::Device>& PciSysfs::devices() {
    if (loaded_) return devices_;
    // Set before the scan: a root that cannot be opened gives an empty list, and later calls do
    // not try again.
    loaded_ = true;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) {
        Device d;
        d.name = entry.path().filename().string();
        if (!parsePciName(d.name, d.address)) continue;
        const int64_t vendor = readHexAttribute(entry.path() / "vendor");
        const int64_t device = readHexAttribute(entry.path() / "device");
        // Covers the -1 of an unreadable ID too. A bad class code, in contrast, keeps the device
        // and only leaves its class unknown.
        if (vendor < 0 || vendor > 0xFFFF || device < 0 || device > 0xFFFF) continue;
        d.vendorId = static_cast<uint16_t>(vendor);
        d.deviceId = static_cast<uint16_t>(device);
        const int64_t code = readHexAttribute(entry.path() / "class");
        d.classCode = code >= 0 && code <= 0xFFFFFF ? static_cast<int32_t>(code) : -1;
        devices_.push_back(std::move(d));
    }
    // Directory order is unspecified, and the index that find takes has meaning only in a fixed
    // order.
    std::sort(devices_.begin(), devices_.end(), [](const Device& a, const Device& b) {
        const auto key = [](const PciAddress& p) {
            return std::tuple(p.domain, p.bus, p.device, p.function);
        };
        return key(a.address) < key(b.address);
    });
    return devices_;
}

bool PciSysfs::find(uint16_t vendorId, uint16_t deviceId, uint16_t index, PciAddress& found) {
    unsigned seen = 0;
    for (const Device& d : devices()) {
        if (d.vendorId != vendorId || d.deviceId != deviceId) continue;
        // seen counts the earlier matches: for index 1 the first match compares 0 and is passed
        // over, the second compares 1 and is taken. found is left alone when there are too few.
        if (seen++ == index) {
            found = d.address;
            return true;
        }
    }
    return false;
}

bool PciSysfs::readConfigWord(const PciAddress& where, uint8_t offset, uint16_t& value) const {
    const std::filesystem::path file = root_ / pciAddressText(where) / "config";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char bytes[2];
    const ssize_t n = ::pread(fd, bytes, 2, offset);
    ::close(fd);
    // A read at or across the end of the file returns fewer than 2 bytes and counts as a failure,
    // with value unchanged.
    if (n != 2) return false;
    // Configuration space is little-endian: the bytes 01 e0 give 0xE001 on any host.
    value = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    return true;
}

int32_t PciSysfs::classOf(const std::string& name) {
    for (const Device& d : devices())
        if (d.name == name) return d.classCode;
    return -1;
}

std::string PciSysfs::driverOf(const std::string& name) const {
    std::error_code ec;
    // Only the link itself is read, and the last part of its target is the driver's name. Without
    // a bound driver there is no link, and the error becomes an empty string.
    const std::filesystem::path target = std::filesystem::read_symlink(root_ / name / "driver", ec);
    return ec ? std::string() : target.filename().string();
}

}  // namespace veldrune::host

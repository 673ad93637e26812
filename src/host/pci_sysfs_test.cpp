/*
 * Runs PciSysfs against a made-up device tree in a temporary folder and checks the parsing of PCI
 * names. addDevice writes the attribute files the way sysfs shows them, one value and a line end
 * each. The tree has to be complete before the first query, because PciSysfs scans it only once.
 */
#include "host/pci_sysfs.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace veldrune::host {
namespace {

using testing::TempDir;
using testing::writeBytes;
using testing::writeText;

// A sysfs device folder: IDs, class, the first bytes of its configuration space.
void addDevice(const TempDir& root, const std::string& name, const char* vendor, const char* device,
               const char* classCode, std::vector<uint8_t> config) {
    std::filesystem::create_directories(root / name);
    writeText(root / name / "vendor", std::string(vendor) + "\n");
    writeText(root / name / "device", std::string(device) + "\n");
    writeText(root / name / "class", std::string(classCode) + "\n");
    writeBytes(root / name / "config", config);
}

TEST(PciSysfs, FindsDevicesInAddressOrderAndReadsConfigurationWords) {
    TempDir root;
    std::vector<uint8_t> config(0x40, 0);
    config[0x10] = 0x01;  // BAR0 0xe001
    config[0x11] = 0xE0;
    // Created first although its address sorts last, so the order found below cannot come from
    // creation. Its configuration bytes are all 0x11, so a read from the wrong device would give
    // 0x1111.
    addDevice(root, "0000:05:00.0", "0x8086", "0x24c4", "0x0c0300", std::vector<uint8_t>(0x40, 0x11));
    addDevice(root, "0000:00:1d.1", "0x8086", "0x24c4", "0x0c0300", config);
    addDevice(root, "0000:00:1f.1", "0x8086", "0x24db", "0x01018a", config);
    // The scan has to pass over a folder whose name is not a PCI address.
    std::filesystem::create_directories(root / "not-a-device");
    // The link's target is never created, which is enough because driverOf reads the link without
    // following it.
    std::filesystem::create_directory_symlink(root / "drivers-uhci_hcd", root / "0000:00:1d.1" / "driver");

    PciSysfs pci(root.path());
    PciAddress found;
    ASSERT_TRUE(pci.find(0x8086, 0x24C4, 0, found));
    EXPECT_EQ(pciAddressText(found), "0000:00:1d.1");
    ASSERT_TRUE(pci.find(0x8086, 0x24C4, 1, found));
    EXPECT_EQ(pciAddressText(found), "0000:05:00.0");
    // Two devices carry these IDs, so index 2 is one past the last.
    EXPECT_FALSE(pci.find(0x8086, 0x24C4, 2, found));
    EXPECT_FALSE(pci.find(0x1106, 0x3149, 0, found));

    ASSERT_TRUE(pci.find(0x8086, 0x24C4, 0, found));
    // A marker value that shows whether a call wrote to it.
    uint16_t value = 0x5555;
    ASSERT_TRUE(pci.readConfigWord(found, 0x10, value));
    EXPECT_EQ(value, 0xE001);
    // Beyond what the file holds (a reader without root sees 64 bytes): a failure, value untouched.
    value = 0x5555;
    // The file holds 0x40 bytes, so offset 0x40 is exactly its end and the read returns nothing.
    EXPECT_FALSE(pci.readConfigWord(found, 0x40, value));
    EXPECT_EQ(value, 0x5555);
    PciAddress absent;
    // No folder exists for bus 9, so here it is the opening of the file that fails.
    absent.bus = 9;
    EXPECT_FALSE(pci.readConfigWord(absent, 0, value));

    EXPECT_EQ(pci.classOf("0000:00:1f.1"), 0x01018A);
    EXPECT_EQ(pci.classOf("0000:09:00.0"), -1);
    EXPECT_EQ(pci.driverOf("0000:00:1d.1"), "drivers-uhci_hcd");
    EXPECT_EQ(pci.driverOf("0000:00:1f.1"), "");
}

TEST(PciSysfs, AddressText) {
    PciAddress a;
    ASSERT_TRUE(parsePciName("0001:0a:1f.7", a));
    EXPECT_EQ(a.domain, 1);
    EXPECT_EQ(a.bus, 0x0A);
    EXPECT_EQ(a.device, 0x1F);
    EXPECT_EQ(a.function, 7);
    EXPECT_EQ(pciAddressText(a), "0001:0a:1f.7");
    // A domain of five digits is refused.
    EXPECT_FALSE(parsePciName("10000:00:00.0", a));
    // The device number has five bits, so 0x1f above is the highest and 0x20 is out of range.
    EXPECT_FALSE(parsePciName("0000:00:20.0", a));
    // A valid address followed by one more character must fail as a whole.
    EXPECT_FALSE(parsePciName("0000:00:00.0x", a));
    EXPECT_FALSE(parsePciName("drivers", a));
}

}  // namespace
}  // namespace veldrune::host

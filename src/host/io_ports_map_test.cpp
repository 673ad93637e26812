/*
 * Checks the region parser and the port verdicts against a made-up table, with no access to the
 * real one. The table goes through parseIoPorts() and on to checkPorts(), while classOf() stands
 * in for the lookup of PCI classes. The parameterised cases share that table, so a changed line in
 * it can alter several verdicts as well as the region count and indexes checked in the parsing
 * test.
 */
#include "host/io_ports_map.h"

#include <gtest/gtest.h>

#include <map>

namespace veldrune::host {
namespace {

// A PC with a PIIX IDE controller in legacy mode (primary channel taken by
// ata_piix, secondary free), a native-mode SATA controller without driver, a
// UHCI controller with its driver, a UHCI controller without, and a network card.
constexpr const char* IOPORTS = R"(0000-0cf7 : PCI Bus 0000:00
  0000-001f : dma1
  0060-0060 : keyboard
  0170-0177 : 0000:00:01.1
  01f0-01f7 : 0000:00:01.1
    01f0-01f7 : ata_piix
  0376-0376 : 0000:00:01.1
  03f6-03f6 : 0000:00:01.1
    03f6-03f6 : ata_piix
  03f8-03ff : serial
0cf8-0cff : PCI conf1
0d00-ffff : PCI Bus 0000:00
  c000-cfff : PCI Bus 0000:02
    c000-c007 : 0000:02:00.0
    c008-c00b : 0000:02:00.0
  d000-d01f : 0000:00:1d.0
    d000-d01f : uhci_hcd
  d020-d03f : 0000:00:1d.1
  e000-e01f : 0000:03:00.0
)";

// Devices missing from the map get -1, the negative value that checkPorts() takes as unknown. A
// device added to the table therefore needs an entry here before its ports can be Usable.
int32_t classOf(const std::string& device) {
    static const std::map<std::string, int32_t> classes = {
        {"0000:00:01.1", 0x010180}, {"0000:02:00.0", 0x010400}, {"0000:00:1d.0", 0x0C0300},
        {"0000:00:1d.1", 0x0C0300}, {"0000:03:00.0", 0x020000}};
    auto found = classes.find(device);
    return found == classes.end() ? -1 : found->second;
}

TEST(IoPortsMap, ParsesRangesNamesAndNesting) {
    std::vector<IoRegion> regions = parseIoPorts(IOPORTS);
    // Bus windows count among the 19, since the parser keeps them and only checkPorts() passes
    // over them.
    ASSERT_EQ(regions.size(), 19u);
    EXPECT_EQ(regions[0].first, 0u);
    EXPECT_EQ(regions[0].last, 0xCF7u);
    EXPECT_EQ(regions[0].name, "PCI Bus 0000:00");
    EXPECT_EQ(regions[0].depth, 0);
    // Index 5 is the line nested below the controller's 01f0-01f7 region, with four spaces of
    // indent and so depth 2.
    EXPECT_EQ(regions[5].first, 0x1F0u);
    EXPECT_EQ(regions[5].name, "ata_piix");
    EXPECT_EQ(regions[5].depth, 2);
    // Lines that are no region are passed over.
    EXPECT_TRUE(parseIoPorts("garbage\n01f0 : x\nzzzz-0001 : y\n0002-0001 : backwards\n\n").empty());
}

// One row of the table of cases. name becomes part of the test's name, so it must be unique and
// made of letters and digits, as GoogleTest demands.
struct PortsCase {
    const char* name;
    uint32_t first;
    uint32_t last;
    PortsUse use;
    uint32_t grantFirst;
    uint32_t grantLast;
    const char* device;
    const char* owner;
};

class CheckPorts : public ::testing::TestWithParam<PortsCase> {};

TEST_P(CheckPorts, Decides) {
    const PortsCase& c = GetParam();
    PortsCheck check = checkPorts(parseIoPorts(IOPORTS), c.first, c.last, classOf);
    EXPECT_EQ(check.use, c.use);
    EXPECT_EQ(check.device, c.device);
    EXPECT_EQ(check.owner, c.owner);
    // The bounds are compared for Usable only, so the zeros in the other rows are not expected
    // results. For 1F6 the check in fact reports 1F0..1F7.
    if (c.use == PortsUse::Usable) {
        EXPECT_EQ(check.first, c.grantFirst);
        EXPECT_EQ(check.last, c.grantLast);
    }
}

// The rows cover each verdict. A single port, C004, yields the full C000..C007, since the bounds
// come from the device's region and not from the request. In the crossing case the device is still
// named although the verdict is NotDecoded. Port 60 has an owner but no device, because "keyboard"
// is not a PCI address and so counts as a driver's region.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckPorts,
    ::testing::Values(
        PortsCase{"LegacySecondaryFree", 0x170, 0x177, PortsUse::Usable, 0x170, 0x177, "0000:00:01.1", ""},
        PortsCase{"LegacyPrimaryOwnedByAtaPiix", 0x1F0, 0x1F7, PortsUse::DriverOwned, 0, 0, "0000:00:01.1", "ata_piix"},
        PortsCase{"OnePortOfTheOwnedChannel", 0x1F6, 0x1F6, PortsUse::DriverOwned, 0, 0, "0000:00:01.1", "ata_piix"},
        PortsCase{"NativeChannelBehindABridge", 0xC000, 0xC007, PortsUse::Usable, 0xC000, 0xC007, "0000:02:00.0", ""},
        PortsCase{"OnePortGrantsTheWholeBar", 0xC004, 0xC004, PortsUse::Usable, 0xC000, 0xC007, "0000:02:00.0", ""},
        PortsCase{"ChannelCrossingTheEndOfABar", 0xC004, 0xC00B, PortsUse::NotDecoded, 0, 0, "0000:02:00.0", ""},
        PortsCase{"UsbWithItsDriver", 0xD004, 0xD005, PortsUse::DriverOwned, 0, 0, "0000:00:1d.0", "uhci_hcd"},
        PortsCase{"UsbWithoutDriver", 0xD024, 0xD025, PortsUse::Usable, 0xD020, 0xD03F, "0000:00:1d.1", ""},
        PortsCase{"NetworkCard", 0xE000, 0xE007, PortsUse::OtherDevice, 0, 0, "0000:03:00.0", ""},
        PortsCase{"NobodyDecodes", 0x3E8, 0x3EF, PortsUse::NotDecoded, 0, 0, "", ""},
        PortsCase{"IsaDriverWithoutPciDevice", 0x60, 0x60, PortsUse::DriverOwned, 0, 0, "", "keyboard"}),
    [](const ::testing::TestParamInfo<PortsCase>& info) { return std::string(info.param.name); });

TEST(IoPortsMap, APcWithoutIdeControllerDecodesNoLegacyChannel) {
    // As a modern PC or QEMU's q35 shows it: only the bus windows cover 0x1f0.
    const char* text = "0000-0cf7 : PCI Bus 0000:00\n  0000-001f : dma1\n0d00-ffff : PCI Bus 0000:00\n";
    // dma1 ends at 1F, below 1F0, and the windows are passed over by name, so neither a device nor
    // an owner is found.
    EXPECT_EQ(checkPorts(parseIoPorts(text), 0x1F0, 0x1F7, classOf).use, PortsUse::NotDecoded);
    // A reader without the right to see addresses gets them all as zero.
    const char* hidden = "0000-0000 : PCI Bus 0000:00\n  0000-0000 : 0000:00:01.1\n";
    // Zeroed regions parse as valid ranges holding port 0 alone. They do not overlap 1F0..1F7, so
    // the device named there is not matched.
    EXPECT_EQ(checkPorts(parseIoPorts(hidden), 0x1F0, 0x1F7, classOf).use, PortsUse::NotDecoded);
}

TEST(IoPortsMap, PciDeviceNames) {
    EXPECT_TRUE(isPciDeviceName("0000:00:01.1"));
    // The domain has four digits in the accepted form, so a fifth makes the name fail.
    EXPECT_TRUE(isPciDeviceName("10000:00:01.1") == false);
    EXPECT_FALSE(isPciDeviceName("PCI Bus 0000:00"));
    // PCI function numbers run from 0 to 7.
    EXPECT_FALSE(isPciDeviceName("0000:00:01.8"));
    EXPECT_FALSE(isPciDeviceName("ata_piix"));
}

}  // namespace
}  // namespace veldrune::host

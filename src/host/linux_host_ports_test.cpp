// The port gate against a made-up kernel table and PCI folder, with the
// kernel's permission call recorded: what is granted is exactly what was
// checked, and the driver-port override opens the run's channel only.
#include "host/linux_host_ports.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "support/temp_dir.h"

namespace veldrune::host {
namespace {

using testing::TempDir;
using testing::writeText;

// A gate over a temporary folder that plays both sysfs and /proc/ioports. Its permit callback
// closes over this, so the fixture has to stay where it was built.
struct GateFixture {
    // pci may be built before its folders exist, because PciSysfs reads them at the first query,
    // which comes after this constructor.
    explicit GateFixture(bool allowDriverPorts) : pci(root.path() / "pci") {
        for (const auto& [name, cls] : {std::pair{"0000:00:01.1", "0x01018a"}, std::pair{"0000:00:1d.0", "0x0c0300"}}) {
            std::filesystem::create_directories(root / "pci" / name);
            writeText(root / "pci" / name / "class", std::string(cls) + "\n");
            writeText(root / "pci" / name / "vendor", "0x8086\n");
            writeText(root / "pci" / name / "device", "0x24db\n");
        }
        // Both ATA channels and the USB range have a driver nested under the device, while
        // d000-d00f has a device but no driver and is therefore free to use.
        writeText(root / "ioports",
                  "0170-0177 : 0000:00:01.1\n"
                  "  0170-0177 : ata_piix\n"
                  "01f0-01f7 : 0000:00:01.1\n"
                  "  01f0-01f7 : ata_piix\n"
                  "c000-c01f : 0000:00:1d.0\n"
                  "  c000-c01f : uhci_hcd\n"
                  "d000-d00f : 0000:00:01.1\n");
        PortGate::Options options{(root / "ioports").string(), allowDriverPorts, {}};
        options.permit = [this](uint32_t first, uint32_t count, bool on) {
            // Withdrawals are recorded as well as grants, so a range that check asks for and then
            // gives back ends up closed here.
            for (uint32_t p = first; p < first + count; ++p) open[p] = on;
            return 0;
        };
        gate = std::make_unique<PortGate>(pci, options, [this](const std::string& line) { notes.push_back(line); });
    }
    // The order of the members matters: pci takes its path from root, and gate keeps a reference
    // to pci, so gate comes last and is destroyed first.
    TempDir root;
    PciSysfs pci;
    std::vector<bool> open = std::vector<bool>(0x10000, false);  // the ports the kernel leaves open
    std::vector<uint32_t> openPorts() const {
        std::vector<uint32_t> ports;
        for (uint32_t p = 0; p < open.size(); ++p)
            if (open[p]) ports.push_back(p);
        return ports;
    }
    std::vector<std::string> notes;
    std::unique_ptr<PortGate> gate;
};

TEST(PortGate, TheDriverPortOverrideOpensTheRunsChannelAndNothingElse) {
    GateFixture f(true);
    EXPECT_TRUE(f.gate->openChannel(0x1F0));
    // Same device and same driver as the channel just opened, but mayTouch checks with forChannel
    // false, where the override does not count.
    EXPECT_FALSE(f.gate->mayTouch(0x170)) << "the other channel, owned by the driver, as the scan would touch it";
    EXPECT_FALSE(f.gate->mayTouch(0xC004)) << "the USB driver's interrupt-enable register";
    // The refused ports were opened for a moment during their checks, so this also shows that they
    // were closed again.
    EXPECT_EQ(f.openPorts(), (std::vector<uint32_t>{0x1F0, 0x1F1, 0x1F2, 0x1F3, 0x1F4, 0x1F5, 0x1F6, 0x1F7}));

    GateFixture without(false);
    EXPECT_FALSE(without.gate->openChannel(0x1F0));
}

TEST(PortGate, GrantsExactlyThePortsCheckedAndBothPortsOfAWord) {
    GateFixture f(false);
    EXPECT_TRUE(f.gate->mayTouch(0xD004)) << ::testing::PrintToString(f.notes);
    // Answered from the stored state this time, without a second look at the table.
    EXPECT_TRUE(f.gate->mayTouch(0xD004));
    EXPECT_EQ(f.openPorts(), std::vector<uint32_t>{0xD004}) << "not the device's whole range";
    // Each half is checked on its own: 0xD00E and 0xD00F both lie in d000-d00f, so two more ports
    // open.
    EXPECT_TRUE(f.gate->mayTouchWord(0xD00E));
    EXPECT_EQ(f.openPorts(), (std::vector<uint32_t>{0xD004, 0xD00E, 0xD00F}));
    // A word whose second port nobody decodes is not touched.
    EXPECT_FALSE(f.gate->mayTouchWord(0xD00F));
    // There is no port + 1 here; the bound in mayTouchWord refuses before any state is looked up.
    EXPECT_FALSE(f.gate->mayTouchWord(0xFFFF));
}

}  // namespace
}  // namespace veldrune::host

// The USB step: the three UHCI controllers looked up, then quieted.
#include "commands/usb_quiet.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sim/machine.h"
#include "support/temp_dir.h"

namespace veldrune::commands {
namespace {

using testing::TempDir;

struct UsbCase {
    const char* name;
    std::string toml;
    // One line for each port write, in row order; empty when no row got a base, because quieting
    // skips a row whose base is 0.
    std::string trace;        // the port accesses of find + quiet
    // Expected ioBase of each row in table order 24C2, 24C4, 24C7, with the lowest bit of the
    // configured word cleared: 0xD001 gives 0xD000, so the write goes to 0xD004.
    std::vector<uint32_t> bases;
};

// Built on the first call, so the list exists whenever the instantiation below asks for its size.
const std::vector<UsbCase>& cases() {
    static const std::vector<UsbCase> all{
        {"NoneOfTheThree", "[[pci]]\nvendor = 0x8086\ndevice = 0x24C5\nconfig = { \"0x20\" = 0xB001 }\n", "", {0, 0, 0}},
        {"Only24C4AtD001", "[[usb]]\ndevice = 0x24C4\nio_base = 0xD001\ninterrupt_enable = 0x000F\n",
         "0.000000 outw d004 0\n", {0, 0xD000, 0}},
        {"AllThreeInRowOrder",
         "[[usb]]\ndevice = 0x24C7\nio_base = 0xC001\ndevice_number = 3\n"
         "[[usb]]\ndevice = 0x24C2\nio_base = 0xA001\ndevice_number = 1\n"
         "[[usb]]\ndevice = 0x24C4\nio_base = 0xB001\ndevice_number = 2\n",
         "0.000000 outw a004 0\n0.000001 outw b004 0\n0.000002 outw c004 0\n", {0xA000, 0xB000, 0xC000}},
        {"FailedConfigurationReadKeepsTheRowEmpty",
         "[[usb]]\ndevice = 0x24C2\nio_base = 0xA001\nunreadable = [0x20]\n", "", {0, 0, 0}},
        // A base whose register +4 lies past port 0xFFFF is not taken: the write
        // would wrap round to port 2 or 3 of the DMA controller.
        {"BaseAtTheTopOfThePortSpaceIsNotTaken",
         "[[pci]]\nvendor = 0x8086\ndevice = 0x24C2\nconfig = { \"0x20\" = 0xFFFF }\n", "", {0, 0, 0}},
    };
    return all;
}

class UsbStep : public ::testing::TestWithParam<size_t> {};

TEST_P(UsbStep, OnlyControllersFoundGetTheirInterruptEnableWordCleared) {
    const UsbCase& c = cases()[GetParam()];
    TempDir dir;
    auto machine = sim::Machine::fromToml(c.toml, dir.path(), "machine.toml").value();
    UsbControllers usb;
    findUsbControllers(*machine, usb);
    EXPECT_EQ(machine->trace().size(), 0u) << "the lookup is PCI only";
    quietUsbControllers(*machine, usb);
    EXPECT_EQ(machine->trace().text(), c.trace);
    std::vector<uint32_t> bases;
    for (const UsbController& row : usb.rows) bases.push_back(row.ioBase);
    EXPECT_EQ(bases, c.bases);
    // The same result seen from the controller: one whose base was taken got exactly one write of
    // 0, one whose base could not be read got none.
    for (const sim::UhciController& uhci : machine->usb()) {
        const bool found = std::find(bases.begin(), bases.end(), uhci.base()) != bases.end();
        EXPECT_EQ(uhci.interruptEnableWrites(), found ? std::vector<uint16_t>{0} : std::vector<uint16_t>{});
    }
}

// The case name becomes part of the test name, where GoogleTest wants unique names of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, UsbStep, ::testing::Range<size_t>(0, cases().size()),
                         [](const auto& info) { return std::string(cases()[info.param].name); });

// Each active QuietStretch looks the controllers up again, so one table can go through several
// lookups.
TEST(UsbStep, ASecondLookupFindsTheSameAndAFailedOneKeepsWhatWasFound) {
    TempDir dir;
    auto machine = sim::Machine::fromToml("[[usb]]\ndevice = 0x24C4\nio_base = 0xD001\n", dir.path(), "machine.toml").value();
    UsbControllers usb;
    findUsbControllers(*machine, usb);
    findUsbControllers(*machine, usb);
    EXPECT_EQ(usb.rows[1].ioBase, 0xD000u);
    auto empty = sim::Machine::fromToml("", dir.path(), "empty.toml").value();
    // No controller is found on this machine, so each row is skipped before its ioBase is
    // assigned, and the base from the first machine stays.
    findUsbControllers(*empty, usb);
    EXPECT_EQ(usb.rows[1].ioBase, 0xD000u);
}

}  // namespace
}  // namespace veldrune::commands

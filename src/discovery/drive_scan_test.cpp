// Which controllers the scan finds and which drives it lists under them.
#include "discovery/drive_scan.h"

#include <gtest/gtest.h>

#include "discovery/drive_menu.h"
#include "base/error_code.h"
#include "sim/machine.h"
#include "support/temp_dir.h"

namespace veldrune::discovery {
namespace {

using testing::TempDir;

// One machine description and the drives the scan must list for it. The toml text is joined from
// the controller() and drive() pieces below.
struct ScanCase {
    const char* name;
    std::string toml;
    // The whole vector is compared, so order and repetition count: a drive reachable through two
    // rows has to appear twice, in the order the scan finds it.
    std::vector<std::string> listed;  // "<name> <port> <select> <sataStyle>"
};

// Builds one controller table of the machine file. The vendor follows from the device: 0x3149 gets
// 0x1106, any other device 0x8086. The register values are passed as text and land in the file
// unquoted. Text in extra becomes further keys of the same table, so it has to end with a newline
// for the next table to start on its own line.
std::string controller(const char* device, const char* primary, const char* secondary, int number,
                       const std::string& extra = "") {
    const std::string vendor = std::string(device) == "0x3149" ? "0x1106" : "0x8086";
    return "[[controller]]\nvendor = " + vendor + "\ndevice = " + device + "\nprimary = " + primary +
           "\nsecondary = " + secondary + "\ndevice_number = " + std::to_string(number) + "\n" + extra;
}

// Builds one drive table. Positions 1 to 4 are primary master, primary slave, secondary master and
// secondary slave, as the expected lists show. The controller key is written for a nonzero number
// alone; without it the drive answers at the legacy ports, as drive(1) does at 0x1F0.
std::string drive(int position, int onController = 0) {
    std::string text = "[[drive]]\nposition = " + std::to_string(position) + "\n";
    if (onController != 0) text += "controller = " + std::to_string(onController) + "\n";
    return text;
}

const std::vector<ScanCase>& cases() {
    // A static local is built at the first call, so the table is ready whenever the suite
    // instantiation asks for its size or a name, and references into it stay valid for the whole
    // run.
    static const std::vector<ScanCase> all{
        {"NoKnownControllerOnlyTheLegacyChannels", drive(1) + drive(4), {"IDE Pri Master 1f0 a0 0", "IDE Sec Slave 170 b0 0"}},
        {"LegacyModeIch5ReplacesIde", controller("0x24D1", "0", "0", 31) + drive(3, 1), {"ICH5 Sec Master 170 a0 1"}},
        {"NativeViaAtE000AndE800",
         controller("0x3149", "0xE001", "0xE801", 15) + drive(2, 1) + drive(3, 1) + drive(1),
         {"IDE Pri Master 1f0 a0 0", "VIA8237 Pri Slave e000 b0 5", "VIA8237 Sec Master e800 a0 5"}},
        {"TwoLegacyModeControllersListTheDriveTwice",
         controller("0x24D1", "0", "0", 31) + controller("0x3149", "0", "0", 15) + drive(1),
         {"ICH5 Pri Master 1f0 a0 1", "VIA8237 Pri Master 1f0 a0 5"}},
        // Two VIA8237: only the first the PCI BIOS reports is probed.
        {"OnlyTheFirstOfTwoEqualControllers",
         controller("0x3149", "0xE001", "0xE801", 15) + controller("0x3149", "0xD001", "0xD801", 16) +
             drive(1, 1) + drive(1, 2),
         {"VIA8237 Pri Master e000 a0 5"}},
        // A failed configuration read: no base from it, the row stays absent.
        {"FailedConfigurationReadLeavesTheRowAbsent",
         controller("0x24D1", "0", "0", 31, "unreadable = [0x18]\n") + drive(1), {"IDE Pri Master 1f0 a0 0"}},
        // Register 2 reads 0: the secondary channel is not probed at ports 0 to 7;
        // that channel stays at 0x170, where the IDE row finds its drive.
        {"SecondaryRegisterZeroIsNotProbed",
         controller("0x3149", "0xE001", "0", 15) + drive(1, 1) + drive(3, 1),
         {"IDE Sec Master 170 a0 0", "VIA8237 Pri Master e000 a0 5"}},
    };
    return all;
}

class Scan : public ::testing::TestWithParam<size_t> {};

// Runs the scan on a simulated machine, turns each entry into one line of text and compares the
// lines with the case. The table starts fresh for each case because the scan takes it by reference
// and marks rows in it.
TEST_P(Scan, ListsTheDrivesOfEveryPresentRow) {
    const ScanCase& c = cases()[GetParam()];
    TempDir dir;
    auto machine = sim::Machine::fromToml(c.toml, dir.path(), "machine.toml").value();
    ControllerTable table = initialControllerTable();
    DriveList drives;
    scanControllers(*machine, table, drives);
    std::vector<std::string> listed;
    for (unsigned i = 0; i < drives.count; ++i) {
        const base::DriveEntry& d = drives.entries[i];
        char text[80];
        // Port and select are printed in hex without a prefix, the style in decimal: port 0x1F0,
        // select 0xA0 and style 0 after the name give "IDE Pri Master 1f0 a0 0". A longer name
        // would be cut at 79 characters, not written past the buffer.
        std::snprintf(text, sizeof text, "%s %x %x %u", d.name.c_str(), d.port, d.select, d.sataStyle);
        listed.push_back(text);
    }
    EXPECT_EQ(listed, c.listed);
    // A channel whose base register reads 0 would be probed at ports 0 to 7, so one access down
    // there shows that a zero base was taken for real.
    for (const sim::TraceEntry& e : machine->trace().entries()) EXPECT_GE(e.port, 8) << "a port below 8 was used";
    // Whatever the scan does with interrupts on the way, they have to be on again when it returns.
    EXPECT_TRUE(machine->interruptsEnabled());
}

// The parameter is an index into cases(), with the end of the range excluded. The case name
// becomes part of the test name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, Scan, ::testing::Range<size_t>(0, cases().size()),
                         [](const auto& info) { return std::string(cases()[info.param].name); });

// Calls findController row by row, without the scan around it, so that what the lookup alone
// leaves in the table can be seen.
TEST(Scan, LookupsComeBeforeAnyProbeAndTouchNoPort) {
    TempDir dir;
    auto machine = sim::Machine::fromToml(controller("0x24D1", "0", "0", 31), dir.path(), "machine.toml").value();
    ControllerTable table = initialControllerTable();
    for (int row = FIRST_PCI_ROW; row <= LAST_PCI_ROW; ++row) findController(*machine, table, row);
    EXPECT_EQ(machine->trace().size(), 0u);
    EXPECT_EQ(table[LEGACY_ROW].present, 0);
    EXPECT_EQ(table[1].present, 1);
    // Both base registers of this controller are given as 0, yet the row must hold the legacy
    // channel ports 0x1F0 and 0x170.
    EXPECT_EQ(table[1].primaryBase, 0x1F0);
    EXPECT_EQ(table[1].secondaryBase, 0x170);
    EXPECT_EQ(table[12].present, 0);
    EXPECT_STREQ(table[11].name, "NV nForce3");
}

// Keys that end (input from a pipe) leave the menu as Esc does, after one menu.
class InputEnded : public sim::Machine {
public:
    using sim::Machine::Machine;
    // Reports the end of input at each call and counts the calls, so a menu that asked again would
    // show up as a second read.
    int readKey() override {
        ++reads;
        return platform::KEY_END_OF_INPUT;
    }
    int reads = 0;
};

TEST(Menu, EndOfInputEndsTheRunWithStatus2) {
    TempDir dir;
    // The machine is built directly from the parsed file, because the overriding readKey must
    // belong to the object that the menu uses.
    InputEnded machine(sim::parseMachineFile("", dir.path(), "machine.toml").value());
    DriveList drives;
    drives.entries[0] = base::DriveEntry{0, 0x1F0, 0xA0, "IDE Pri Master"};
    drives.entries[1] = base::DriveEntry{0, 0x170, 0xA0, "IDE Sec Master"};
    // Two entries make the menu appear; with a single drive, as in the next test, no list is
    // printed and the drive is chosen at once.
    drives.count = 2;
    base::DriveEntry chosen;
    EXPECT_EQ(chooseDrive(machine, drives, chosen), DriveChoiceEnd::Left);
    EXPECT_EQ(machine.reads, 1);
    EXPECT_EQ(machine.console(), "Drive Scaned:\n1: IDE Pri Master\n2: IDE Sec Master\nchoose one drive:");
}

TEST(Menu, ASataStyleDriveFoundLastIsWaitedForEvenAlone) {
    TempDir dir;
    auto machine = sim::Machine::fromToml("", dir.path(), "machine.toml").value();
    DriveList drives;
    drives.entries[0] = base::DriveEntry{1, 0x170, 0xB0, "ICH5 Sec Slave"};
    drives.count = 1;
    base::DriveEntry chosen;
    EXPECT_EQ(chooseDrive(*machine, drives, chosen), DriveChoiceEnd::Chosen);
    EXPECT_EQ(machine->console(), "please wait...\n");
    // Simulated time is in nanoseconds, so this is a wait of exactly half a second.
    EXPECT_EQ(machine->nowNs(), 500'000'000u);
    EXPECT_EQ(chosen.name, "ICH5 Sec Slave");
    EXPECT_EQ(machine->keyboard().pending(), 0u);
}

}  // namespace
}  // namespace veldrune::discovery

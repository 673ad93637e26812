// The probe of one position, access by access, as the trace file shows it.
#include "discovery/drive_probe.h"

#include <gtest/gtest.h>

#include <sstream>

#include "discovery/drive_scan.h"
#include "sim/machine.h"
#include "support/temp_dir.h"

namespace veldrune::discovery {
namespace {

using testing::TempDir;

class ProbeTrace : public ::testing::Test {
protected:
    // Scans the machine with the trace going to a file; returns the file's lines.
    std::vector<std::string> scan(const std::string& toml) {
        machine = sim::Machine::fromToml(toml, dir.path(), "machine.toml").value();
        EXPECT_TRUE(machine->traceToFile(dir / "trace.txt"));
        ControllerTable table = initialControllerTable();
        scanControllers(*machine, table, drives);
        machine->trace().flush();
        std::istringstream text(testing::readText(dir / "trace.txt"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    // The lines after the DEVICE RESET to port, up to the end of that
    // position's interrupts-off stretch, without their times.
    static std::string afterReset(const std::vector<std::string>& lines, const std::string& resetLine) {
        std::string out;
        bool on = false;
        for (const std::string& line : lines) {
            const std::string what = line.substr(line.find(' ') + 1);
            if (on) {
                out += what + "\n";
                if (what == "sti") break;
            }
            on = on || what == resetLine;
        }
        return out;
    }

    TempDir dir;
    std::unique_ptr<sim::Machine> machine;
    DriveList drives;
};

TEST_F(ProbeTrace, OnePositionWithADrive) {
    const std::vector<std::string> lines = scan("[[drive]]\nposition = 1\n");
    const std::vector<std::string> expected{
        "0.000000 cli",
        "0.000000 out 1f6 a0",       // select
        "0.000001 in 1f7 0",         // status, discarded
        "0.000002 in 1f6 a0",        // the device register echoes the select value
        "0.000003 out 1f7 8",        // DEVICE RESET, then 100 ms
        "0.100004 in 1f7 0",         // two status reads discarded
        "0.100005 in 1f7 0",
        "0.100006 in 1f7 0",         // one more discarded
        "0.100007 in 1f7 0",         // ERR clear
        "0.100008 in 1f1 1",         // ABRT clear (diagnostic code 01)
        "0.100009 in 1f7 0",         // BSY and DRQ clear at the first read
        "0.100010 in 1f4 14",        // the ATAPI signature
        "0.100011 in 1f5 eb",
        "0.100012 sti",
        // The empty slave: the floating bus does not echo the select value.
        "0.100012 cli",
        "0.100012 out 1f6 b0",
        "0.100013 in 1f7 7f",
        "0.100014 in 1f6 7f",
        "0.100015 sti",
    };
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(expected.size())), expected);
    // Every access of a position is made with interrupts off.
    for (const sim::TraceEntry& e : machine->trace().entries()) EXPECT_TRUE(e.interruptsOff);
    EXPECT_TRUE(machine->interruptsEnabled());
    ASSERT_EQ(drives.count, 1);
    EXPECT_EQ(drives.entries[0].name, "IDE Pri Master");
}

TEST_F(ProbeTrace, ADiskAbortsTheResetAndIsSkippedWhateverItsSignature) {
    const std::vector<std::string> lines = scan("[[disk]]\nposition = 2\n");
    EXPECT_EQ(afterReset(lines, "out 1f7 8"), "in 1f7 51\nin 1f7 51\nin 1f7 51\nin 1f7 51\nsti\n");
    EXPECT_EQ(drives.count, 0);
}

// Empty positions behind Silicon Image controllers: the controller echoes the
// device register itself, and the status patterns end the probe early.
struct QuirkCase {
    const char* name;
    const char* device;
    int floating;
    const char* afterReset;
};

class EmptyPosition : public ProbeTrace, public ::testing::WithParamInterface<QuirkCase> {};

TEST_P(EmptyPosition, StatusPatternEndsTheProbe) {
    const QuirkCase& c = GetParam();
    std::ostringstream toml;
    toml << "[[controller]]\nvendor = " << (std::string(c.device) == "0x24D1" ? "0x8086" : "0x1095")
         << "\ndevice = " << c.device << "\nprimary = 0xD001\nsecondary = 0xD009\n"
         << "[[channel]]\nbase = 0xD000\nshadow = true\nfloating = " << c.floating << "\n";
    const std::vector<std::string> lines = scan(toml.str());
    EXPECT_EQ(afterReset(lines, "out d007 8"), c.afterReset);
    EXPECT_EQ(drives.count, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, EmptyPosition,
    ::testing::Values(QuirkCase{"Si3112", "0x3112", 0xFF, "in d007 ff\nsti\n"},
                      QuirkCase{"Si3112_FE", "0x3112", 0xFE, "in d007 fe\nsti\n"},
                      QuirkCase{"Si3114", "0x3114", 0x7F, "in d007 7f\nin d007 7f\nin d007 7f\nsti\n"},
                      QuirkCase{"Si3114_FF", "0x3114", 0xFF, "in d007 ff\nin d007 ff\nin d007 ff\nsti\n"},
                      // Without the quirk the ERR bit of the pattern ends it, one read later.
                      QuirkCase{"ICH5", "0x24D1", 0x7F, "in d007 7f\nin d007 7f\nin d007 7f\nin d007 7f\nsti\n"},
                      // Error register ABRT set: skipped after the error read.
                      QuirkCase{"ICH5_FE", "0x24D1", 0xFE,
                                "in d007 fe\nin d007 fe\nin d007 fe\nin d007 fe\nin d001 fe\nsti\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProbeTrace, ADriveOnASiliconImageControllerIsFound) {
    for (const char* device : {"0x3112", "0x3114"}) {
        SCOPED_TRACE(device);
        drives = DriveList{};
        scan(std::string("[[controller]]\nvendor = 0x1095\ndevice = ") + device +
             "\nprimary = 0xD001\nsecondary = 0xD009\n[[channel]]\nbase = 0xD000\nshadow = true\nfloating = 0xFF\n"
             "[[drive]]\ncontroller = 1\nposition = 2\ndialect = \"sata\"\n");
        ASSERT_EQ(drives.count, 1);
        EXPECT_EQ(drives.entries[0].port, 0xD000);
        EXPECT_EQ(drives.entries[0].select, 0xB0);
        EXPECT_EQ(drives.entries[0].sataStyle, std::string(device) == "0x3112" ? 6 : 7);
    }
}

TEST_F(ProbeTrace, ADriveStillBusyIsJudgedByItsSignatureAfter100Reads) {
    const std::vector<std::string> lines = scan("[[drive]]\nposition = 3\nreset_busy_ms = 500\n");
    std::string expected = "in 177 80\nin 177 80\nin 177 80\nin 177 80\nin 171 1\n";
    for (int i = 0; i < 100; ++i) expected += "in 177 80\n";
    expected += "in 174 14\nin 175 eb\nsti\n";
    EXPECT_EQ(afterReset(lines, "out 177 8"), expected);
    ASSERT_EQ(drives.count, 1);
    EXPECT_EQ(drives.entries[0].name, "IDE Sec Master");
}

}  // namespace
}  // namespace veldrune::discovery

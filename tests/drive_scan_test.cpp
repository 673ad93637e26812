// Finding the drive with no drive number on the command line: the controller
// table, the probe of every position and the menu, through the whole tool.
#include <gtest/gtest.h>

#include <string>

#include "app/run_tool.h"
#include "sim/flash_part.h"
#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

std::string drive(int position, const std::string& extra = "") {
    return "[[drive]]\nposition = " + std::to_string(position) + "\n" + extra;
}

std::string keys(const std::string& list) { return "[keyboard]\nkeys = [ " + list + " ]\n"; }

std::string menu(const std::vector<std::string>& names) {
    std::string text = "Drive Scaned:\n";
    for (size_t i = 0; i < names.size(); ++i) text += std::to_string(i + 1) + ": " + names[i] + "\n";
    return text + "choose one drive:";
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(DriveScan, TheOnlyDriveIsTakenWithoutAMenu) {
    // A disk shares the secondary channel with the drive; it aborts DEVICE RESET and is never listed.
    SimulatedPc pc(drive(4) + "[[disk]]\nposition = 3\n");
    ToolResult result = pc.run("c");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_FALSE(has(result.console, "Drive Scaned")) << result.console;
    EXPECT_FALSE(has(result.console, "please wait")) << result.console;
    EXPECT_TRUE(has(result.console, " - flash ROM tool for optical disc drives\n\nPort: 170, Master/Slave: b0\n"))
        << result.console;
    EXPECT_TRUE(has(result.console, "Flash Type : SST39SF040")) << result.console;
    EXPECT_EQ(pc.machine().keyboard().pending(), 0u);
}

TEST(DriveScan, AKeyThatNamesNoDriveRepeatsTheMenu) {
    SimulatedPc pc(drive(1) + drive(2) + drive(3) + "[[disk]]\nposition = 4\n" +
                   keys("{ at_ms = 1000, key = \"4\" }, { at_ms = 2000, key = \"2\" }"));
    ToolResult result = pc.run("c");
    ASSERT_EQ(result.status, 0) << result.console;
    const std::string list = menu({"IDE Pri Master", "IDE Pri Slave", "IDE Sec Master"});
    EXPECT_TRUE(has(result.console, "\n" + list + "4" + list + "2\nPort: 1f0, Master/Slave: b0\n")) << result.console;
    EXPECT_TRUE(has(result.console, "Flash Type : SST39SF040")) << result.console;
}

TEST(DriveScan, KeysOutsideTheListAllRepeatTheMenu) {
    // "0", a letter and the first code of a two-code key select nothing.
    SimulatedPc pc(drive(1) + drive(3) +
                   keys("{ at_ms = 10, key = \"0\" }, { at_ms = 20, key = \"a\" }, { at_ms = 30, key = 0 }, "
                        "{ at_ms = 40, key = \"1\" }"));
    ToolResult result = pc.run("c");
    ASSERT_EQ(result.status, 0) << result.console;
    const std::string list = menu({"IDE Pri Master", "IDE Sec Master"});
    EXPECT_TRUE(has(result.console, list + "0" + list + "a" + list + std::string(1, '\0') + list +
                                        "1\nPort: 1f0, Master/Slave: a0\n"))
        << result.console;
}

TEST(DriveScan, EscLeavesTheMenuWithStatus2) {
    SimulatedPc pc(drive(2) + drive(3) + keys("{ at_ms = 5, key = 27 }"));
    ToolResult result = pc.run("r dump.hex");
    EXPECT_EQ(result.status, 2);
    const std::string list = menu({"IDE Pri Slave", "IDE Sec Master"});
    EXPECT_EQ(result.console.substr(result.console.size() - list.size()), list) << result.console;
    EXPECT_FALSE(std::filesystem::exists(pc.path("dump.hex")));
}

TEST(DriveScan, NoDriveEndsWithStatus1) {
    SimulatedPc pc("[[disk]]\nposition = 1\n");
    ToolResult result = pc.run("r dump.hex");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(has(result.console, " drives\nNo Drive Detected\n")) << result.console;
    EXPECT_FALSE(has(result.console, "Port:")) << result.console;
}

// A VIA8237 in native mode: its channels at 0xE000 and 0xE800, a drive behind a
// SATA bridge as its secondary master. The IDE row still probes the legacy channels.
TEST(DriveScan, ADriveBehindANativeModeControllerIsReadThroughItsPorts) {
    SimulatedPc pc(R"(
        [[controller]]
        vendor = 0x1106
        device = 0x3149
        bus = 0
        device_number = 15
        primary = 0xE001
        secondary = 0xE801

        [[drive]]
        position = 1
        flash = "W39F010"

        [[drive]]
        controller = 1
        position = 3
        dialect = "sata"
        flash = "Am29F040B"
        flash_image = "flash.bin"
    )" + keys("{ at_ms = 1000, key = \"2\" }"));
    std::vector<uint8_t> flash = pc.fillFlash(0x80000, 9);
    ToolResult result = pc.run("r dump.bin");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_TRUE(has(result.console, "please wait...\n" + menu({"IDE Pri Master", "VIA8237 Sec Master"}) +
                                        "2\nPort: e800, Master/Slave: a0\n"))
        << result.console;
    EXPECT_TRUE(sameBytes(pc.bytes("dump.bin"), flash));
}

// An ICH6 in legacy mode (register 0 reads 0) takes the legacy channels over:
// the drive is listed under its name, not a second time under "IDE", and is
// spoken to SATA-style. ICH6P is the exception that keeps the IDE-style method.
TEST(DriveScan, ALegacyModeControllerReplacesTheIdeRow) {
    struct Case {
        const char* deviceId;
        const char* dialect;
        const char* expectedName;
        bool sataStyle;
    };
    for (const Case& c : {Case{"0x2652", "sata", "ICH6 Pri Slave", true}, Case{"0x266F", "ide", "ICH6P Pri Slave", false}}) {
        SCOPED_TRACE(c.expectedName);
        SimulatedPc pc(std::string("[[pci]]\nvendor = 0x8086\ndevice = ") + c.deviceId +
                       "\nconfig = { \"0x10\" = 0, \"0x18\" = 0 }\n" +
                       drive(2, std::string("dialect = \"") + c.dialect + "\"\n") + drive(3, "dialect = \"" +
                       std::string(c.dialect) + "\"\n") + keys("{ at_ms = 1000, key = \"1\" }"));
        ToolResult result = pc.run("c");
        ASSERT_EQ(result.status, 0) << result.console;
        const std::string sec = std::string(c.expectedName).substr(0, std::string(c.expectedName).find(' ')) + " Sec Master";
        EXPECT_TRUE(has(result.console, menu({c.expectedName, sec}) + "1\nPort: 1f0, Master/Slave: b0\n"))
            << result.console;
        EXPECT_EQ(has(result.console, "please wait...\n"), c.sataStyle) << result.console;
        EXPECT_FALSE(has(result.console, "IDE ")) << result.console;
        // The identification only succeeds with the byte method the drive's controller speaks.
        EXPECT_TRUE(has(result.console, "Flash Type : SST39SF040")) << result.console;
    }
}

TEST(DriveScan, ADriveOnASi3112IsRefusedAfterTheScan) {
    SimulatedPc pc(R"(
        [[controller]]
        vendor = 0x1095
        device = 0x3112
        primary = 0xD001
        secondary = 0xD009
        [[drive]]
        controller = 1
        position = 1
        dialect = "sata"
    )");
    ToolResult result = pc.run("r dump.hex");
    EXPECT_EQ(result.status, app::STATUS_REFUSED);
    EXPECT_TRUE(has(result.console, "please wait...\n\nPort: d000, Master/Slave: a0\nSiI3112 do not support IDE flash\n"))
        << result.console;
}

// Twelve drives on three native controllers: the menu lists the first eight and says so.
TEST(DriveScan, TheMenuHoldsEightDrives) {
    std::string toml;
    const char* ids[] = {"0x24D1", "0x2652", "0x2653"};
    for (int c = 0; c < 3; ++c) {
        toml += std::string("[[controller]]\nvendor = 0x8086\ndevice = ") + ids[c] + "\ndevice_number = " + std::to_string(c + 1) +
                "\nprimary = " +
                std::to_string(0xC001 + 0x100 * c) + "\nsecondary = " + std::to_string(0xC081 + 0x100 * c) + "\n";
        for (int p = 1; p <= 4; ++p)
            toml += drive(p, "controller = " + std::to_string(c + 1) + "\ndialect = \"sata\"\n");
    }
    SimulatedPc pc(toml + keys("{ at_ms = 1000, key = \"9\" }, { at_ms = 2000, key = \"8\" }"));
    ToolResult result = pc.run("c");
    ASSERT_EQ(result.status, 0) << result.console;
    const std::string list = menu({"ICH5 Pri Master", "ICH5 Pri Slave", "ICH5 Sec Master", "ICH5 Sec Slave",
                                   "ICH6 Pri Master", "ICH6 Pri Slave", "ICH6 Sec Master", "ICH6 Sec Slave"});
    EXPECT_TRUE(has(result.console, "please wait...\n4 more drive(s) found; the menu lists the first 8.\n" + list +
                                        "9" + list + "8\nPort: c180, Master/Slave: b0\n"))
        << result.console;
}

}  // namespace
}  // namespace veldrune::testing

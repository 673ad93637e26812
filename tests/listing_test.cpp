// --list and --list-chips through the whole tool: the drives the scan finds
// with the models they tell, the chips of the flash-type file with what the
// tool knows of them, and the model in the drive menu.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

// The tests build a PC from a machine description, run the tool with a listing option or through
// the drive menu, and search the console for whole rows, blanks included, so a shifted column
// fails as surely as a wrong word. One description with three drives serves both the drive list
// and the menu, which must agree on the order and the models. The chip tests read the flash-type
// file, first the shipped one and then one written for the test, and the last test runs the real
// executable through the shell.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A legacy-channel drive that tells its model, one that does not, and one
// behind a native-mode VIA controller (menu only) that tells it.
const char* const THREE_DRIVES =
    "[[controller]]\nvendor = 0x1106\ndevice = 0x3149\nbus = 0\ndevice_number = 15\nfunction = 0\n"
    "primary = 0xE801\nsecondary = 0xE401\n"
    "[[drive]]\nposition = 2\nmodel = \"HL-DT-ST DVDRAM GH22NS50\"\n"
    "[[drive]]\nposition = 3\n"
    "[[drive]]\ncontroller = 1\nposition = 1\nmodel = \"PIONEER DVD-RW  DVR-118L\"\n";

TEST(ListDrives, EveryDriveWithItsPlaceStyleAndModelAndNothingChanged) {
    SimulatedPc pc(THREE_DRIVES);
    pc.keepTrace();
    ToolResult result = pc.run("--list");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_TRUE(has(result.console, "Drives found (the number is the one of the drive menu):\n")) << result.console;
    // Position 2 is the slave of the primary channel: port 1f0 and select byte b0, where a master
    // has a0. The number in front is the place in the menu, so position 3 is row 2 in the next
    // check.
    EXPECT_TRUE(has(result.console,
                    "1: IDE Pri Slave          port 1f0, Master/Slave: b0  drive 2    IDE-style  "
                    "HL-DT-ST DVDRAM GH22NS50\n"))
        << result.console;
    EXPECT_TRUE(has(result.console,
                    "2: IDE Sec Master         port 170, Master/Slave: a0  drive 3    IDE-style  (model not told)\n"))
        << result.console;
    // The machine gives the base address as 0xE801. Bit 0 only marks it as an I/O address, so the
    // port shown is e800.
    EXPECT_TRUE(has(result.console, "port e800, Master/Slave: a0  menu only  SATA-style  PIONEER DVD-RW  DVR-118L\n"))
        << result.console;
    // No menu, no port line, no debug mode, no write to any flash.
    EXPECT_FALSE(has(result.console, "choose one drive")) << result.console;
    EXPECT_FALSE(has(result.console, "Port:")) << result.console;
    for (const sim::TraceEntry& e : pc.machine().trace().entries()) {
        // Only writes count. A read may well return 80h, since that is the busy bit of an IDE
        // status register.
        if (!e.out) continue;
        EXPECT_NE(e.value, 0x80) << "a debug-mode entry at port " << std::hex << e.port;
    }
}

TEST(ListDrives, ADriveStillBusyIsListedWithoutItsModelAfterHalfASecond) {
    // The drive has a model but stays busy for 60 seconds, far longer than the listing waits. It
    // must keep its row, and the run must still end with status 0.
    SimulatedPc pc("[[drive]]\nposition = 1\nreset_busy_ms = 60000\nmodel = \"SLOW DRIVE\"\n");
    ToolResult result = pc.run("--list");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_TRUE(has(result.console, "drive 1    IDE-style  (model not told)\n")) << result.console;
}

TEST(ListDrives, NoDriveIsStatusOne) {
    // A hard disk alone is not an optical drive, so the scan has something to find and must still
    // report none.
    SimulatedPc pc("[[disk]]\nposition = 1\n");
    ToolResult result = pc.run("--list");
    EXPECT_EQ(result.status, 1) << result.console;
    EXPECT_TRUE(has(result.console, "No Drive Detected\n")) << result.console;
}

TEST(DriveMenu, ShowsTheModelOfEachDriveThatTellsIt) {
    // No drive is named on the command line, so the menu opens and the key pressed after one
    // second answers it.
    SimulatedPc pc(std::string(THREE_DRIVES) + "[keyboard]\nkeys = [ { at_ms = 1000, key = \"2\" } ]\n");
    ToolResult result = pc.run("c");
    ASSERT_EQ(result.status, 0) << result.console;
    // A drive without a model ends its line right after the place, with no filler such as the list
    // prints.
    EXPECT_TRUE(has(result.console, "Drive Scaned:\n1: IDE Pri Slave  HL-DT-ST DVDRAM GH22NS50\n2: IDE Sec Master\n"))
        << result.console;
    EXPECT_TRUE(has(result.console, "PIONEER DVD-RW  DVR-118L\nchoose one drive:2")) << result.console;
    // Menu number 2 is the drive at position 3, the secondary master, hence port 170. Taking the
    // key as a position would have led to port 1f0 with b0.
    EXPECT_TRUE(has(result.console, "Port: 170, Master/Slave: a0")) << result.console;
}

TEST(ListChips, EveryRowOfTheShippedFileWithWhatTheToolKnows) {
    SimulatedPc pc("[[drive]]\nposition = 1\n");
    ToolResult result = pc.run("--list-chips");
    ASSERT_EQ(result.status, 0) << result.console;
    const std::string& text = result.console;
    // The rows cover the different kinds of entry: serial chips without codes, sector and block
    // erase, a chip that is erased only whole, page write, the catch-all UNKNOWN and a chip the
    // file does not hold. Banks are 64 KB, so 1024 KB gives 16.
    for (const char* line : {
             "SST25VF040    serial 512 KB, 8 banks   serial    sector erase of 4 KB; SST serial flash (/SST, the "
             "default)\n",
             "M25P40        serial 512 KB, 8 banks   serial    sector erase of 64 KB; ST Micron serial flash (/ST)\n",
             "SST39SF040    bf b7  512 KB, 8 banks   WRT_JEDEC sector erase of 4 KB\n",
             "SST39VF080    bf d8  1024 KB, 16 banks WRT_JEDEC block erase of 64 KB (0x50); byte verify\n",
             "AT49F040      1f 13  512 KB, 8 banks   WRT_JEDEC erased only whole (E and W with /A refused)\n",
             "W29C040       da 46  512 KB, 8 banks   WRT_ATMEL page write of 256 B, no separate sector erase; C "
             "reports and unlocks its boot blocks\n",
             "UNKNOWN       ff ff  -                 WRT_JEDEC any chip the file does not name: refused (fail to "
             "identify)\n",
             "ICE28LF010    none   128 KB, 2 banks   own       never identified, not in the file: SR and SW only\n",
         })
        EXPECT_TRUE(has(text, line)) << line << "in:\n" << text;
}

TEST(ListChips, RowsTheToolCannotUseAreMarkedAndAMissingFileIsAnError) {
    SimulatedPc pc("[[drive]]\nposition = 1\n");
    std::filesystem::create_directories(pc.path("bin"));
    // Sizes are hexadecimal: 80000 is 512 KB, 40000 is 256 KB or 4 banks, and 200000 is 2048 KB or
    // 32 banks. Two rows share the codes bf b7, where the first one wins, and the row 56 78 stops
    // before its size.
    writeText(pc.path("bin/veldrune.typ"),
              "/codes algorithm size sector name\n"
              "0 1 SERIAL 80000 1000 SST25VF040\n"
              "0 2 SERIAL 80000 10000 M25P40\n"
              "bf b7 WRT_JEDEC 80000 1000 SST39SF040\n"
              "bf b7 WRT_JEDEC 40000 1000 SECOND\n"
              "12 34 WRT_JEDEC 200000 1000 HUGE\n"
              "56 78 WRT_JEDEC\n"
              "ff ff WRT_JEDEC 80000 10000 UNKNOWN\n");
    // The flash-type file is looked for beside the program under the program's name, so this path
    // leads to the file just written.
    pc.setProgramPath(pc.path("bin/veldrune"));
    ToolResult result = pc.run("--list-chips");
    // Rows that cannot be used are marked in the list and do not make the run fail.
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_TRUE(has(result.console, "Flash chips of " + pc.path("bin/veldrune.typ").string() + ":\n"))
        << result.console;
    EXPECT_TRUE(has(result.console, "SECOND        bf b7  256 KB, 4 banks   WRT_JEDEC never used: an earlier row has "
                                    "these codes\n"))
        << result.console;
    EXPECT_TRUE(has(result.console, "HUGE          12 34  2048 KB, 32 banks WRT_JEDEC refused: sizes the tool cannot "
                                    "work with\n"))
        << result.console;
    EXPECT_TRUE(has(result.console, "  a line that cannot be read, never used: 56 78 WRT_JEDEC\n")) << result.console;

    // The same PC runs again without the file. There is no built-in list to fall back on: the run
    // ends with status 241 and names the file.
    std::filesystem::remove(pc.path("bin/veldrune.typ"));
    ToolResult missing = pc.run("--list-chips");
    EXPECT_EQ(missing.status, 241) << missing.console;
    EXPECT_TRUE(has(missing.console, "veldrune.typ cannot be opened: ")) << missing.console;
}

TEST(ListChips, NeedsNoMachine) {
    // The variable names a machine file, yet the listing must succeed without any drive or machine
    // being set up. Input comes from /dev/null, so a question to the user could not hold up the
    // test.
    Outcome outcome = shell("VELDRUNE_MACHINE=none.toml " + tool() + " --list-chips < /dev/null");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_TRUE(has(outcome.output, "SST39SF040    bf b7")) << outcome.output;
}

}  // namespace
}  // namespace veldrune::testing

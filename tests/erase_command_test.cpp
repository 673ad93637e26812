// E through the whole tool: which bytes of the simulated flash become 0xFF,
// the console, the status, and the runs that must erase nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sim/flash_part.h"
#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

// The progress line as it stands after its last redraw. The carriage return and the run of
// trailing spaces are part of the match, so the exact width matters both where a test wants this
// text and where it must be absent.
const std::string ERASE_DONE = "\rErasing.....100%                                     ";

// The search resumes one character after each hit, so overlapping matches would count as well. The
// strings counted here begin or end with a newline and cannot overlap themselves.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The flash as it must look after erasing [from, to).
std::vector<uint8_t> erased(std::vector<uint8_t> flash, uint32_t from, uint32_t to) {
    // The end is exclusive and nothing is clipped, so callers must keep from <= to <=
    // flash.size(). The vector was taken by value, which leaves the caller's picture of the flash
    // before the run unchanged.
    std::fill(flash.begin() + from, flash.begin() + to, uint8_t{0xFF});
    return flash;
}

// One run of E and the byte range it must blank. The name becomes the suffix of the generated
// test's name, so it has to be unique in the list and made of letters and digits only.
struct EraseCase {
    const char* name;
    const char* chip;
    const char* dialect;
    const char* arguments;
    uint32_t from;
    uint32_t to;  // 0: the whole chip
};

class EraseRuns : public ::testing::TestWithParam<EraseCase> {};

TEST_P(EraseRuns, ErasesExactlyWhatTheCommandLineNames) {
    const NoBackup noBackup;  // the test pins what comes before the erase
    const EraseCase& c = GetParam();
    const sim::ChipModel* model = sim::findChipModel(c.chip);
    // The model's size is read below, so a chip name the simulator does not know has to stop the
    // test here.
    ASSERT_NE(model, nullptr);
    SimulatedPc pc(oneDrive(2, c.dialect, c.chip));
    const std::vector<uint8_t> flash = pc.fillFlash(model->size, 4);
    // The option has to agree with the dialect the simulated drive speaks, so it is derived from
    // the same field and not repeated in the arguments.
    const std::string sata = std::string(c.dialect) == "sata" ? " /SATA" : "";
    ToolResult result = pc.run(std::string("2 e") + sata + " " + c.arguments);
    ASSERT_EQ(result.status, 0) << result.console;
    // The whole image is compared, so a byte erased outside the range fails the test just as one
    // left standing inside it does. For "/A1 a b" only 10000-2FFFF may read FF; everything around
    // it must keep its old contents.
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), erased(flash, c.from, c.to == 0 ? model->size : c.to)));
    // The plan, then the erase.
    EXPECT_NE(result.console.find("\nFlash Type : " + std::string(c.chip) + "\nPlan: " + c.chip + ", "),
              std::string::npos)
        << result.console;
    // Both modes first print 00% and then step back over those three characters. A whole-chip
    // erase puts its own words there, while a bank erase redraws the figure, so this also pins
    // which kind of erase was chosen.
    const std::string head = " on a typical drive\n\nErasing.....00%";
    EXPECT_NE(result.console.find(head + (c.to == 0 ? "\b\b\bChip Erase..." : "\b\b\b00%")), std::string::npos)
        << result.console;
    EXPECT_NE(result.console.find(ERASE_DONE + "\n>>> Please REBOOT your PC !\n"), std::string::npos);
}

// The digit after /A is the first 64 KB bank and each name after it adds one bank: "/A2 x" gives 2
// * 10000 = 20000 up to 30000. Three names from bank 1 would reach 40000, but the SST39SF010A ends
// at 20000, so the range is cut there. Without /A the names do not narrow the erase.
INSTANTIATE_TEST_SUITE_P(
    Erase, EraseRuns,
    ::testing::Values(EraseCase{"WholeChip", "SST39SF040", "ide", "FW.HEX", 0, 0},
                      EraseCase{"WholeChipWithoutNames", "MX29F040", "ide", "", 0, 0},
                      EraseCase{"OneBank", "SST39SF040", "ide", "/A2 x", 0x20000, 0x30000},
                      EraseCase{"AcrossThe128KBoundary", "Am29F040B", "sata", "/A1 a b", 0x10000, 0x30000},
                      EraseCase{"BanksPastTheEndAreDropped", "SST39SF010A", "ide", "/A1 a b c", 0x10000, 0x20000},
                      EraseCase{"BottomBootBlockBankZero", "MBM29LV800BA", "ide", "/A0 x", 0, 0x10000},
                      EraseCase{"TopBootBlockLastBank", "EN29F002T", "sata", "/A3 x", 0x30000, 0x40000},
                      // On the chip-erase list: the whole chip, and no /A.
                      EraseCase{"ChipEraseListWithoutBank", "MX29F022B", "ide", "", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Chips without an erase of their own are erased with pages of 0xFF (a page
// write erases its page; a serial page starts with its sector erase).
TEST(EraseCommand, PageWriteAndSerialChipsAreErasedAndReadBackBlank) {
    struct Case {
        const char* chip;
        const char* arguments;
        // Unlike in EraseCase, the end is always written out here; 0 has no special meaning.
        uint32_t from;
        uint32_t to;
    };
    // The two rows with /A leave part of the chip outside the range, which shows that writing
    // blank pages spares the neighbouring banks. For the M25P40, bank 6 and two names give 60000
    // up to 80000, the end of the chip.
    for (const Case& c : {Case{"W29C040", "", 0, 0x80000}, Case{"SST25VF040", "", 0, 0x80000},
                          Case{"W29C020", "/A1 x", 0x10000, 0x20000}, Case{"M25P40", "/ST /A6 x y", 0x60000, 0x80000}}) {
        SCOPED_TRACE(std::string(c.chip) + " " + c.arguments);
        const sim::ChipModel* model = sim::findChipModel(c.chip);
        SimulatedPc pc(oneDrive(2, "ide", c.chip));
        const std::vector<uint8_t> flash = pc.fillFlash(model->size, 6);
        ToolResult result = pc.run(std::string("2 e ") + c.arguments);
        ASSERT_EQ(result.status, 0) << result.console;
        EXPECT_NE(result.console.find(ERASE_DONE + "\n>>> Please REBOOT"), std::string::npos) << result.console;
        EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), erased(flash, c.from, c.to)));
    }
}

// A chip erase that does not take while byte 0 reads with bit 7 set: the
// read-back of the whole chip sees it.
TEST(EraseCommand, AChipEraseIsJudgedByEveryByte) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF010A", "[drive.faults]\nerase_fails = \"always\"\n"));
    std::vector<uint8_t> flash = pc.fillFlash(0x20000, 11);
    // With byte 0 already at FF, a check that polled only this byte would take the failed erase
    // for a good one. The changed image must go back to the file, or the simulated chip would not
    // hold what the comparisons below expect.
    flash[0] = 0xFF;
    writeBytes(pc.path("flash.bin"), flash);
    ToolResult result = pc.run("2 e");
    EXPECT_EQ(result.status, 246) << result.console;
    EXPECT_EQ(result.console.find(ERASE_DONE), std::string::npos);
    // The advice names the backup this run made.
    const std::string saved = "Backup of the flash: ";
    const size_t at = result.console.find(saved);
    // Without this stop, npos plus the label's length would wrap round to a small offset and the
    // name would be cut from unrelated text.
    ASSERT_NE(at, std::string::npos) << result.console;
    // The name runs from the end of the label to the end of its line. With the label at 100 and
    // its 21 characters, the name starts at 121; a newline at 150 makes it 150 - 100 - 21 = 29
    // characters long.
    const std::string backup = result.console.substr(at + saved.size(), result.console.find('\n', at) - at - saved.size());
    EXPECT_NE(result.console.find("\nERR:fail to erase flash!\nThe flash is erased or partly erased at "
                                  "00000-1FFFF. Do not switch the drive off or restart it before a write "
                                  "succeeds. Write it again with: veldrune 2 w " + backup + "\n"),
              std::string::npos)
        << result.console;
    // The backup must hold the contents from before the erase, and since the fault keeps the erase
    // from taking, the chip must still hold the same bytes.
    EXPECT_TRUE(sameBytes(pc.bytes(backup), flash));
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), flash));
}

// Refused before the erase: /A where the chip erases only whole, and /O,
// which E would erase with everything else.
TEST(EraseCommand, RefusedBeforeAnythingIsErased) {
    struct Case {
        const char* name;
        const char* chip;
        const char* line;
        int status;
        const char* says;
    };
    // Status 242 goes with a bank option the fitted chip cannot honour, status 3 with an option
    // that E itself does not take. The W rows are here because writing a single bank would need
    // the same bank erase.
    const Case cases[] = {
        {"E /A2 on AT49F040", "AT49F040", "2 e /A2 x", 242, "AT49F040 is erased only as a whole chip"},
        {"W /A1 on AT49F040", "AT49F040", "2 w /A1 /B b.bin", 242, "AT49F040 is erased only as a whole chip"},
        {"W /A0 on MX29F022B", "MX29F022B", "2 w /A0 A.HEX B.HEX", 242, "MX29F022B is erased only as a whole chip"},
        {"E /O", "SST39SF040", "2 e /O 1F000 1000", 3, "E does not keep an OPC area"},
        {"E /D", "SST39SF040", "2 e /D x", 3, "/D writes only what differs: it is taken by W and SW only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sim::ChipModel* model = sim::findChipModel(c.chip);
        SimulatedPc pc(oneDrive(2, "ide", c.chip));
        // Recording has to be on before the run, as the port check at the end of the loop reads
        // this trace.
        pc.keepTrace();
        const std::vector<uint8_t> flash = pc.fillFlash(model->size, 12);
        // The files named by the W rows exist, so a refusal cannot come from a missing input file.
        writeBytes(pc.path("b.bin"), std::vector<uint8_t>(0x10000, 0x11));
        writeBytes(pc.path("A.HEX"), {});
        writeBytes(pc.path("B.HEX"), {});
        ToolResult result = pc.run(c.line);
        EXPECT_EQ(result.status, c.status) << result.console;
        EXPECT_NE(result.console.find(c.says), std::string::npos) << result.console;
        EXPECT_EQ(result.console.find("Erasing"), std::string::npos);
        EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), flash));
        EXPECT_FALSE(std::filesystem::exists(pc.path("pwrcur.bin")));
        EXPECT_FALSE(pc.machine().drive(2)->inDebugMode());
        // An unchanged flash file would not reveal an erase sequence that was begun and then
        // dropped. The trace does: no write of 80, the JEDEC erase set-up code, may appear on port
        // 1F3.
        for (const auto& e : pc.machine().trace().entries())
            ASSERT_FALSE(e.out && e.port == 0x1F3 && e.value == 0x80) << "no erase set-up reaches the chip";
    }
}

TEST(EraseCommand, ASerialDriveLeftInDebugModeLosesNothingToTheRelease) {
    // The release before the entry writes 0x08 to the control register, which
    // is also the serial sector-erase code.
    SimulatedPc pc(oneDrive(2, "ide", "SST25VF040"));
    const std::vector<uint8_t> flash = pc.fillFlash(0x80000, 10);
    // The state file is written before the run so that the drive starts out already in debug mode.
    writeText(pc.path("machine.toml.state"), "drive 2 flash\n");
    // The c command is not asked to erase or write anything, so a changed byte could only come
    // from the way the drive is entered and released.
    ToolResult result = pc.run("2 c");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), flash));
}

TEST(EraseCommand, AStartBankBeyondTheFlashErasesNothing) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    const std::vector<uint8_t> flash = pc.fillFlash(0x80000, 7);
    // Bank 9 would start at 90000, past the 80000 bytes of this chip, so not even a part of it
    // exists.
    ToolResult result = pc.run("2 e /A9 x");
    EXPECT_EQ(result.status, 242);
    EXPECT_NE(result.console.find("\nERR:flash size is smaller then the selected address!\n"), std::string::npos);
    EXPECT_EQ(result.console.find("Erasing"), std::string::npos);
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), flash));
}

// A flash-type row that makes the run's banks shorter than a whole bank.
TEST(EraseCommand, NoWholeBankLeftIsRefusedBeforeAnythingHappens) {
    struct Case {
        const char* size;
        const char* command;
    };
    // Sizes are in hex. With 38000, bank 3 starts at 30000 and only 8000 bytes of it remain; with
    // 8000, bank 0 is itself half a bank. The r rows show that reading is refused in the same way.
    for (const Case& c : {Case{"38000", "e /A3 x"}, Case{"8000", "e /A0 x"}, Case{"38000", "r /A3 x.hex"},
                          Case{"8000", "r x.bin"}}) {
        SCOPED_TRACE(std::string(c.command) + " on " + c.size);
        SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
        std::ofstream typ(pc.path("veldrune.typ"));
        // The bf b7 row gives the fitted chip a shorter size than the simulated part has, so the
        // limit under test comes from the table and not from the chip.
        typ << "0 1 SERIAL 80000 1000 SST25VF040\n0 2 SERIAL 80000 10000 M25P40\n"
            << "bf b7 WRT_JEDEC " << c.size << " 1000 SHORT\nff ff WRT_JEDEC 80000 10000 UNKNOWN\n";
        // The stream has to be closed before the run, or the rows could still sit in its buffer
        // when the tool reads the file.
        typ.close();
        // The flash-type file is looked for beside the program, so the program is placed in the
        // folder where the rows were just written.
        pc.setProgramPath(pc.path("veldrune"));
        const std::vector<uint8_t> flash = pc.fillFlash(0x80000, 8);
        ToolResult result = pc.run(std::string("2 ") + c.command);
        EXPECT_EQ(result.status, 242) << result.console;
        EXPECT_NE(result.console.find("ERR:flash size is smaller then the selected address!"), std::string::npos);
        EXPECT_EQ(result.console.find("Finished!"), std::string::npos);
        EXPECT_EQ(result.console.find("Erasing"), std::string::npos);
        // A refused r must not leave an output file behind, not even an empty one.
        EXPECT_FALSE(std::filesystem::exists(pc.path("x.hex")));
        EXPECT_FALSE(std::filesystem::exists(pc.path("x.bin")));
        EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), flash));
    }
}

TEST(EraseCommand, AnEraseThatAlwaysFailsEndsWithItsErrorAfterTenAttempts) {
    const NoBackup noBackup;  // the test pins what comes before the erase
    struct Case {
        const char* arguments;
        size_t failedLines;
    };
    // Chip mode tells each failure; sector mode fails silently.
    for (const Case& c : {Case{"FW.HEX", 10}, Case{"/A1 x", 0}}) {
        SCOPED_TRACE(c.arguments);
        // Erases of a microsecond keep the trace short enough to be kept whole.
        SimulatedPc pc(oneDrive(2, "sata", "SST39SF010A",
                                "[drive.faults]\nerase_fails = \"always\"\n"
                                "[drive.chip]\nsector_erase_us = 1\nchip_erase_us = 1\n"));
        pc.keepTrace();
        // Every byte starts at 00, so no part of the chip can pass for erased while the fault
        // holds.
        std::vector<uint8_t> flash(0x20000, 0x00);
        writeBytes(pc.path("flash.bin"), flash);
        ToolResult result = pc.run(std::string("2 e /SATA ") + c.arguments);
        EXPECT_EQ(result.status, 246) << result.console;
        EXPECT_NE(result.console.find("\nERR:fail to erase flash!\n"), std::string::npos);
        EXPECT_EQ(result.console.find("REBOOT"), std::string::npos);
        // Each attempt opens a progress line of its own, so the number of these lines is the
        // number of attempts, in both modes.
        EXPECT_EQ(count(result.console, "\nErasing.....00%"), 10u);
        EXPECT_EQ(count(result.console, "Failed!\n"), c.failedLines);
        EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), flash));
        // The JEDEC reset after each failed attempt (and two of identification).
        size_t resets = 0;
        const auto& trace = pc.machine().trace().entries();
        for (size_t i = 0; i + 1 < trace.size(); ++i)
            resets += trace[i].out && trace[i].port == 0x1F3 && trace[i].value == 0xF0;
        // Ten failed attempts and the two resets of identification make 12. It is a lower bound
        // because any other F0 written to this port is counted too.
        EXPECT_GE(resets, 12u);
    }
}

TEST(EraseCommand, EscEndsTheWaitForAChipThatNeverLeavesBusy) {
    // The scripted key is 27, Esc, pressed at 3000 ms. The chip stays busy for good, so the wait
    // has to notice the key for the run to end as a user break with status 240.
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040", "[drive.faults]\nbusy_forever = true\n") +
                   "[keyboard]\nkeys = [{ at_ms = 3000, key = 27 }]\n");
    pc.fillFlash(0x80000, 9);
    ToolResult result = pc.run("2 e");
    EXPECT_EQ(result.status, 240) << result.console;
    EXPECT_NE(result.console.find("\nERR:user break\n"), std::string::npos);
}

}  // namespace
}  // namespace veldrune::testing

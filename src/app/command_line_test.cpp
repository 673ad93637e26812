/*
 * Checks the command line parser against a table of argument lists. Each row becomes one test: its
 * files are laid out in a temporary folder, the line is parsed with a platform that fails on
 * hardware access and a chooser that answers for the drive scan, and then result, console text,
 * drive and settings are compared. An accepted row states just its differences from a common
 * starting state. Separate tests cover the parser's own scan, a drive given by number and the
 * digit values behind the /O numbers.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "base/error_code.h"
#include "sim/machine.h"
#include "support/temp_dir.h"

namespace veldrune::app {
namespace {

// The parser touches nothing but the console; any other access is a fault.
class ConsoleOnly : public platform::Platform {
public:
    std::string console;

    uint8_t portReadByte(uint16_t) override { return fail(); }
    void portWriteByte(uint16_t, uint8_t) override { fail(); }
    uint16_t portReadWord(uint16_t) override { return fail(); }
    void portWriteWord(uint16_t, uint16_t) override { fail(); }
    void disableInterrupts() override { fail(); }
    void enableInterrupts() override { fail(); }
    void delayMs(uint16_t) override { fail(); }
    bool keyPressed() override { return fail() != 0; }
    int readKey() override { return fail(); }
    bool findPciDevice(uint16_t, uint16_t, uint16_t, platform::PciAddress&) override { return fail() != 0; }
    bool readConfigWord(const platform::PciAddress&, uint8_t, uint16_t&) override { return fail() != 0; }
    void consoleWrite(std::string_view text) override { console.append(text); }
    platform::CursorPosition getCursor() override { return {}; }
    void setCursor(const platform::CursorPosition&) override {}
    int64_t calendarTime() override { return fail(); }
    std::tm localTime(int64_t) override { return {}; }

private:
    // ADD_FAILURE marks the test as failed but does not stop it, so the parser needs a value to go
    // on with. The 0 converts to the integer type of each override, and the bool ones turn it into
    // false.
    uint8_t fail() {
        ADD_FAILURE() << "the command line parser reached the machine";
        return 0;
    }
};

// What the drive scan would choose.
enum class Scan { NotExpected, Ich5SecSlave, Si3112PriMaster };

// Rows fill the members by position, so their order is part of the table: refusal comes last, and
// a row that sets it must spell out the scan and the three drive values before it. A row that
// writes {} for expect gets an empty function instead of the default one. That works only where
// the parse does not succeed, because calling an empty function throws.
struct Case {
    std::vector<std::string> args;  // after the program path
    ParseResult result;
    // Applied to the settings every accepted non-check line starts from
    // (command W, hexImages 1, everything else initial).
    std::function<void(RunSettings&)> expect = [](RunSettings&) {};
    std::vector<std::string> existingFiles = {};
    // NotExpected also demands that the chooser is not called at all; another value demands
    // exactly one call.
    Scan scan = Scan::NotExpected;
    // The defaults are those of drive 1. In the rows below drive 2 changes select to 0xB0, drive 3
    // changes the port to 0x170, and drive 4 does both.
    uint16_t port = 0x1F0;
    uint16_t select = 0xA0;
    // Stays 0 for a numbered drive without /SATA and is 1 with it. Otherwise it comes from the
    // scan: the Ich5SecSlave rows expect 2 without /SATA and 1 with it.
    uint8_t sataStyle = 0;
    // For a refused line: what the line before the usage text says.
    std::string refusal = {};
};

std::string describe(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) text += "[" + a + "]";
    return text;
}

std::vector<std::string> names(std::initializer_list<const char*> list) {
    return std::vector<std::string>(list.begin(), list.end());
}

// Puts one hexadecimal digit between the two parts: "FW", ".HEX" and 4 give FW0.HEX to FW3.HEX.
// The count may be at most 16, the number of digits in the literal.
std::vector<std::string> numbered(const std::string& before, const std::string& after, int count) {
    std::vector<std::string> out;
    for (int k = 0; k < count; ++k) out.push_back(before + "0123456789ABCDEF"[k] + after);
    return out;
}

void setFiles(RunSettings& s, const std::vector<std::string>& files) {
    s.fileCount = static_cast<uint8_t>(files.size());
    for (size_t i = 0; i < files.size(); ++i) s.fileNames[i] = files[i];
}

void merged(RunSettings& s, const std::vector<std::string>& files) {
    s.multiBankFile = 1;
    s.perBankFiles = 0;
    setFiles(s, files);
}

// Compares field by field with EXPECT, so one run reports every listed field that differs. A
// setting added to RunSettings is checked only once it has a line here.
void expectSameSettings(const RunSettings& want, const RunSettings& got) {
    EXPECT_EQ(static_cast<int>(want.command), static_cast<int>(got.command));
    EXPECT_EQ(want.multiBankFile, got.multiBankFile);
    EXPECT_EQ(want.perBankFiles, got.perBankFiles);
    EXPECT_EQ(want.bankCount, got.bankCount);
    EXPECT_EQ(want.bankGiven, got.bankGiven);
    EXPECT_EQ(want.startAddress, got.startAddress);
    EXPECT_EQ(want.autoPageWrite, got.autoPageWrite);
    EXPECT_EQ(want.checkAndUnlock, got.checkAndUnlock);
    EXPECT_EQ(want.stopAfterCheck, got.stopAfterCheck);
    EXPECT_EQ(want.skipOpc, got.skipOpc);
    EXPECT_EQ(want.opcFromFlash, got.opcFromFlash);
    EXPECT_EQ(want.opcStart, got.opcStart);
    EXPECT_EQ(want.opcLength, got.opcLength);
    EXPECT_EQ(want.stSerialFlash, got.stSerialFlash);
    EXPECT_EQ(want.showTiming, got.showTiming);
    EXPECT_EQ(want.hexImages, got.hexImages);
    EXPECT_EQ(want.fileCount, got.fileCount);
    // Compares the slots past fileCount too, so a name left behind by the parser shows up even
    // when the count is right.
    EXPECT_EQ(want.fileNames, got.fileNames);
    EXPECT_EQ(want.presetFlashSize, got.presetFlashSize);
}

// Both numbers are in lower-case hexadecimal without leading zeros: 0x1F0 and 0xA0 give "Port:
// 1f0, Master/Slave: a0" between two line ends. The mask keeps the low byte of select.
std::string portLine(uint16_t port, uint16_t select) {
    char text[64];
    std::snprintf(text, sizeof text, "\nPort: %x, Master/Slave: %x\n", port, select & 0xFFu);
    return text;
}

// The table is built on the first call and lives until the program ends, so references to its rows
// stay valid while the tests run. A row's position is its test parameter and the start of its test
// name; inserting a row renumbers those after it.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // Drive by number, command words.
        {{"1", "r", "FW.HEX"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_READ; merged(s, names({"FW.HEX"})); }},
        {{"1", "w", "FW.HEX"}, ParseResult::Success,
         [](RunSettings& s) { setFiles(s, numbered("FW", ".HEX", 16)); }, {"FW0.HEX"}},
        {{"1", "w", "FW.HEX"}, ParseResult::Success,
         [](RunSettings& s) { merged(s, names({"FW.HEX"})); }, {"FW.HEX"}},
        {{"1", "e", "FW.HEX"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_ERASE; setFiles(s, numbered("FW", ".HEX", 16)); }},
        {{"1", "FW.HEX"}, ParseResult::Success, [](RunSettings& s) { merged(s, names({"FW.HEX"})); }, {"FW.HEX"}},
        {{"1", "FW"}, ParseResult::Success, [](RunSettings& s) { setFiles(s, numbered("FW", "", 16)); },
         {"FW0"}},
        {{"1", "w", "A.B.C"}, ParseResult::Success,
         [](RunSettings& s) { setFiles(s, numbered("A", ".B.C", 16)); }, {"A0.B.C"}},
        {{"2", "c"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_READ; s.checkAndUnlock = 1; s.hexImages = 0; },
         {}, Scan::NotExpected, 0x1F0, 0xB0},
        {{"1", "C", "/SATA"}, ParseResult::Failure, {}, {}, Scan::NotExpected, 0, 0, 0, "/SATA"},
        {{"3", "UW", "X.HEX"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_DRAM_UPDATE; merged(s, names({"X.HEX"})); },
         {"X.HEX"}, Scan::NotExpected, 0x170, 0xA0},
        {{"3", "uw", "X.HEX"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_DRAM_UPDATE; setFiles(s, numbered("X", ".HEX", 16)); },
         {"X0.HEX"}, Scan::NotExpected, 0x170, 0xA0},
        {{"4", "Dr", "dsp.txt"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_DSP_READ; merged(s, names({"dsp.txt"})); },
         {}, Scan::NotExpected, 0x170, 0xB0},
        {{"1", "dW", "dsp.txt"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_DSP_WRITE; merged(s, names({"dsp.txt"})); }, {"dsp.txt"}},
        {{"1", "uR", "X.BIN"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_PACKET_READ; s.hexImages = 0; merged(s, names({"X.BIN"})); }},
        {{"1", "sr", "X.HEX"}, ParseResult::Success,
         [](RunSettings& s) {
             // SR does not force a merged file as R does, so X.HEX stands for sixteen names,
             // X0.HEX to XF.HEX, even though none of them exists here.
             s.command = CMD_READ;
             s.presetFlashSize = 0x20000;
             setFiles(s, numbered("X", ".HEX", 16));
         }},
        {{"1", "SW", "X.HEX"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_ICE_WRITE; setFiles(s, numbered("X", ".HEX", 16)); }, {"X0.HEX"}},

        // Drive number read like atoi, modulo 256.
        {{" +2", "r", "X"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_READ; merged(s, names({"X"})); }, {}, Scan::NotExpected,
         0x1F0, 0xB0},
        {{"-255", "r", "X"}, ParseResult::Failure, {}, {}, Scan::NotExpected, 0, 0, 0, "-255"},
        {{"260x", "r", "X"}, ParseResult::Failure, {}, {}, Scan::NotExpected, 0, 0, 0, "260x"},
        {{"02", "r", "X"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_READ; merged(s, names({"X"})); }, {}, Scan::NotExpected,
         0x1F0, 0xB0},

        // A number that is no drive is refused, never dropped or taken as a file.
        {{"7", "w", "X.HEX"}, ParseResult::Failure, {}, {}, Scan::NotExpected, 0, 0, 0, "7 is no drive"},
        {{"12", "w", "X.HEX"}, ParseResult::Failure, {}, {"120"}, Scan::NotExpected, 0, 0, 0, "12 is no drive"},
        {{"0", "r", "X"}, ParseResult::Failure, {}, {}, Scan::NotExpected, 0, 0, 0, "0 is no drive"},

        // Drive from the scan.
        {{"r", "X"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_READ; merged(s, names({"X"})); }, {}, Scan::Ich5SecSlave,
         0x170, 0xB0, 2},
        {{"r", "/SATA", "X"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_READ; merged(s, names({"X"})); }, {}, Scan::Ich5SecSlave,
         0x170, 0xB0, 1},
        {{"uw", "X"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_DRAM_UPDATE; merged(s, names({"X"})); }, {"X"},
         Scan::Si3112PriMaster, 0x1F0, 0xA0, 1},
        {{"c"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_READ; s.checkAndUnlock = 1; s.hexImages = 0; }, {},
         Scan::Si3112PriMaster, 0x1F0, 0xA0, 1},
        {{"r", "X"}, ParseResult::Refusal, {}, {}, Scan::Si3112PriMaster, 0x1F0, 0xA0, 1},
        {{"X"}, ParseResult::Refusal, {}, {"X"}, Scan::Si3112PriMaster, 0x1F0, 0xA0, 1},

        // Options.
        {{"1", "w", "/A3", "FW.HEX"}, ParseResult::Success,
         [](RunSettings& s) {
             // 3 * 0x10000 = 0x30000. With a bank given the typed name is kept, although FW0.HEX
             // exists as well.
             s.startAddress = 0x30000;
             s.bankGiven = 1;
             s.perBankFiles = 0;
             setFiles(s, names({"FW.HEX"}));
         },
         {"FW0.HEX", "FW.HEX"}},
        {{"1", "r", "/a15", "X"}, ParseResult::Success,
         [](RunSettings& s) {
             s.command = CMD_READ;
             s.startAddress = 0xF0000;
             s.bankGiven = 1;
             merged(s, names({"X"}));
         }},
        {{"1", "r", "/a65537", "X"}, ParseResult::Failure, {}, {}, Scan::NotExpected, 0, 0, 0, "/a65537"},
        {{"1", "r", "/A-1", "X"}, ParseResult::Failure, {}, {}, Scan::NotExpected, 0, 0, 0, "/A-1"},
        {{"1", "r", "/Azz", "X"}, ParseResult::Failure, {}, {}, Scan::NotExpected, 0, 0, 0, "/Azz"},
        {{"1", "w", "/M4", "FW.HEX"}, ParseResult::Success,
         [](RunSettings& s) {
             s.multiBankFile = 1;
             s.bankCount = 4;
             setFiles(s, numbered("FW", ".HEX", 4));
         },
         {"FW0.HEX", "FW1.HEX", "FW2.HEX", "FW3.HEX"}},
        {{"1", "r", "/m2", "X"}, ParseResult::Success,
         [](RunSettings& s) {
             // The option comes after the command word and wins over it: R alone would give the
             // single name X, while /m2 turns perBankFiles back on and gives X0 and X1.
             s.command = CMD_READ;
             s.multiBankFile = 1;
             s.bankCount = 2;
             setFiles(s, numbered("X", "", 2));
         }},
        {{"1", "e", "/M40", "X"}, ParseResult::Success,
         [](RunSettings& s) {
             // A count above sixteen is clipped, not refused: 40 becomes 16, one name for each
             // digit from 0 to F. There is no bankCount line because the clipped count is expected
             // to equal the initial one.
             s.command = CMD_ERASE;
             s.multiBankFile = 1;
             setFiles(s, numbered("X", "", 16));
         }},
        {{"1", "w", "/M0", "X"}, ParseResult::Failure, {}, {"X"}, Scan::NotExpected, 0, 0, 0, "/M0"},
        {{"1", "w", "/Mx", "X"}, ParseResult::Failure, {}, {"X"}, Scan::NotExpected, 0, 0, 0, "/Mx"},
        {{"1", "e", "/M0", "X"}, ParseResult::Failure, {}, {}, Scan::NotExpected, 0, 0, 0, "/M0"},
        {{"1", "r", "/M0", "X"}, ParseResult::Failure, {}, {}, Scan::NotExpected, 0, 0, 0, "/M0"},
        {{"1", "w", "/m", "FW.HEX"}, ParseResult::Success,
         [](RunSettings& s) { merged(s, names({"FW.HEX"})); }, {"FW0.HEX", "FW.HEX"}},
        {{"1", "w", "/T", "/U", "/C", "/SATA", "/ST", "X.HEX"}, ParseResult::Success,
         [](RunSettings& s) {
             s.showTiming = 1;
             s.autoPageWrite = 1;
             s.checkAndUnlock = 1;
             // The option /C clears this flag; the command word C leaves it at its initial value.
             s.stopAfterCheck = 0;
             s.stSerialFlash = 1;
             merged(s, names({"X.HEX"}));
         },
         {"X.HEX"}, Scan::NotExpected, 0x1F0, 0xA0, 1},
        {{"1", "r", "/st", "/sst", "/b", "/T", "/T", "/T", "/T", "X.HEX"}, ParseResult::Success,
         [](RunSettings& s) {
             // The later of /st and /sst wins, so stSerialFlash ends at 0 and needs no line here.
             // Repeating /T only sets the same flag again.
             s.command = CMD_READ;
             s.showTiming = 1;
             s.hexImages = 0;
             merged(s, names({"X.HEX"}));
         }},
        {{"1", "r", "/Q", "/T", "A", "B", "C"}, ParseResult::Failure, {}, {}, Scan::NotExpected, 0, 0, 0,
         "unknown option /Q"},
        {{"1", "r", "/Q", "A", "B", "C"}, ParseResult::Failure, {}, {}, Scan::NotExpected, 0, 0, 0,
         "unknown option /Q"},  // an unknown option, not a file

        // OPC area.
        {{"1", "r", "/O", "1F000", "8000", "/F", "X.HEX"}, ParseResult::Success,
         [](RunSettings& s) {
             // Both numbers are hexadecimal, and 8000 is exactly the largest length accepted; 8001
             // is refused further down. The /F right after them is what clears opcFromFlash.
             s.command = CMD_READ;
             s.skipOpc = 1;
             s.opcStart = 0x1F000;
             s.opcLength = 0x8000;
             s.opcFromFlash = 0;
             merged(s, names({"X.HEX"}));
         }},
        {{"1", "r", "/o", "1F0-0", " 100", "/f", "X.HEX"}, ParseResult::Success,
         [](RunSettings& s) {
             // A "-" or a blank counts as the digit 0 rather than being skipped: "1F0-0" reads as
             // 1F000, and " 100" as 0100, which is 0x100.
             s.command = CMD_READ;
             s.skipOpc = 1;
             s.opcStart = 0x1F000;
             s.opcLength = 0x100;
             s.opcFromFlash = 0;
             merged(s, names({"X.HEX"}));
         }},
        {{"1", "r", "/O", "1f000", "G", "X.HEX"}, ParseResult::Success,
         [](RunSettings& s) {
             // "G" is taken as a digit of value 16 (0x47 - 0x37), so the length is 16 instead of a
             // refusal. Without /F, opcFromFlash stays at its initial value.
             s.command = CMD_READ;
             s.skipOpc = 1;
             s.opcStart = 0x1F000;
             s.opcLength = 16;
             merged(s, names({"X.HEX"}));
         }},
        {{"1", "r", "/O", "123456789", "0", "X.HEX"}, ParseResult::Success,
         [](RunSettings& s) {
             // Nine digits overflow 32 bits: each step multiplies by 16, so the leading 1 is
             // shifted out and 0x23456789 is left. A length of 0 is accepted.
             s.command = CMD_READ;
             s.skipOpc = 1;
             s.opcStart = 0x23456789;
             s.opcLength = 0;
             merged(s, names({"X.HEX"}));
         }},
        {{"1", "r", "/O", "1F000", "8001", "X.HEX"}, ParseResult::Failure, {}, {}, Scan::NotExpected, 0, 0, 0,
         "8001"},
        {{"1", "r", "/O", "1F000", "10008000", "X.HEX"}, ParseResult::Failure, {}, {}, Scan::NotExpected, 0, 0,
         0, "10008000"},
        {{"1", "r", "/O", "1F000"}, ParseResult::Failure, {}, {}, Scan::NotExpected, 0, 0, 0, "/O"},
        {{"1", "r", "/O", "1F000", "8000"}, ParseResult::Failure, {}, {}, Scan::NotExpected, 0, 0, 0,
         "the file list is missing after 8000"},
        {{"1", "e", "/O", "1F000", "8000"}, ParseResult::Failure, {}, {}, Scan::NotExpected, 0, 0, 0, "/O"},

        // File list rules.
        {{"1", "w", "ABCDEFGH.HEX"}, ParseResult::Success,
         [](RunSettings& s) { merged(s, names({"ABCDEFGH.HEX"})); }, {"ABCDEFGH0.HEX", "ABCDEFGH.HEX"}},
        {{"1", "r", "FLASH.BIN"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_READ; s.hexImages = 0; merged(s, names({"FLASH.BIN"})); }},
        {{"1", "r", "cabin.hex", "b.bin"}, ParseResult::Failure, {}, {}, Scan::NotExpected, 0, 0, 0,
         "b.bin is not used"},
        {{"1", "r", "a.hex", "b.bin"}, ParseResult::Failure, {}, {}, Scan::NotExpected, 0, 0, 0,
         "b.bin is not used"},
        {{"1", "w", "X.HEX"}, ParseResult::Success, [](RunSettings& s) { merged(s, names({"X.HEX"})); },
         {"X0.HEX/", "X.HEX"}},  // a folder of that name is no image

        // File names are paths: the rules look at the file's own name.
        {{"1", "r", "/home/u/bin/fw.hex"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_READ; merged(s, names({"/home/u/bin/fw.hex"})); }},
        {{"1", "r", "/home/binky/x.hex"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_READ; merged(s, names({"/home/binky/x.hex"})); }},
        {{"1", "r", "/B", "fw.img"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_READ; s.hexImages = 0; merged(s, names({"fw.img"})); }},
        {{"1", "r", "out/CABIN.HEX"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_READ; s.hexImages = 0; merged(s, names({"out/CABIN.HEX"})); }},
        {{"1", "r", "/M2", "./x.hex"}, ParseResult::Success,
         [](RunSettings& s) {
             // The digit goes before the first dot of the file's own name, so the dot in "./" does
             // not count: ./x.hex gives ./x0.hex and ./x1.hex.
             s.command = CMD_READ;
             s.multiBankFile = 1;
             s.bankCount = 2;
             setFiles(s, names({"./x0.hex", "./x1.hex"}));
         }},
        {{"1", "w", "/M2", "./x.hex"}, ParseResult::Success,
         [](RunSettings& s) {
             s.multiBankFile = 1;
             s.bankCount = 2;
             setFiles(s, names({"./x0.hex", "./x1.hex"}));
         },
         {"x0.hex", "x1.hex"}},
        {{"1", "e", "../fw"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_ERASE; setFiles(s, numbered("../fw", "", 16)); }},
        {{"1", "e", "dir.d/fw.a.hex"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_ERASE; setFiles(s, numbered("dir.d/fw", ".a.hex", 16)); }},
        {{"1", "w", "sub/ABCDEFGH.HEX"}, ParseResult::Success,
         [](RunSettings& s) { merged(s, names({"sub/ABCDEFGH.HEX"})); }, {"sub/ABCDEFGH0.HEX", "sub/ABCDEFGH.HEX"}},
        {{"1", "w", "ab/CDEFGH.HEX"}, ParseResult::Success,  // 12 characters with its folder
         [](RunSettings& s) { setFiles(s, numbered("ab/CDEFGH", ".HEX", 16)); }, {"ab/CDEFGH0.HEX"}},

        // A further "/" makes an argument a path, never an option.
        {{"1", "e", "/A0", "/mnt/a.hex", "/mnt/b.hex"}, ParseResult::Success,
         [](RunSettings& s) {
             // Bank 0 leaves startAddress at 0, so bankGiven is what tells this line from one
             // without /A.
             s.command = CMD_ERASE;
             s.bankGiven = 1;
             s.perBankFiles = 0;
             setFiles(s, names({"/mnt/a.hex", "/mnt/b.hex"}));
         }},
        {{"1", "e", "/A0", "/T", "/mnt/a", "/m/b", "/A/c", "/B/d"}, ParseResult::Success,
         [](RunSettings& s) {
             // Four names is the longest list accepted: the line has 9 words with the program
             // path, 5 of them before the list. The next row has five names and is refused.
             s.command = CMD_ERASE;
             s.bankGiven = 1;
             s.perBankFiles = 0;
             s.showTiming = 1;
             setFiles(s, names({"/mnt/a", "/m/b", "/A/c", "/B/d"}));
         }},
        {{"1", "w", "/T", "/mnt/a", "/m/b", "/A/c", "/B/d", "/e/f"}, ParseResult::Failure, {}, {},
         Scan::NotExpected, 0, 0, 0, "too many file names from /mnt/a"},

        // A last argument that is an option word leaves the line without files.
        {{"1", "r", "/T"}, ParseResult::Failure},
        {{"1", "r", "/b"}, ParseResult::Failure},
        {{"1", "r", "/M"}, ParseResult::Failure},
        {{"1", "r", "/m3"}, ParseResult::Failure},
        {{"1", "r", "/A2"}, ParseResult::Failure},
        {{"1", "e", "/A2"}, ParseResult::Failure},
        {{"1", "r", "/u"}, ParseResult::Failure},
        {{"1", "r", "/C"}, ParseResult::Failure},
        {{"1", "r", "/SATA"}, ParseResult::Failure},
        {{"1", "r", "/st"}, ParseResult::Failure},
        {{"1", "r", "/SST"}, ParseResult::Failure},
        {{"1", "r", "/O"}, ParseResult::Failure},
        {{"1", "r", "/O", "1F000", "8000", "/F"}, ParseResult::Failure},
        {{"1", "r", "/Q", "/T"}, ParseResult::Failure, {}, {}, Scan::NotExpected, 0, 0, 0, "/Q"},
        {{"1", "r", "/F"}, ParseResult::Success,  // /F is an option only after the /O values
         [](RunSettings& s) { s.command = CMD_READ; merged(s, names({"/F"})); }},
        {{"1", "r", "/T", "/Q"}, ParseResult::Success,
         [](RunSettings& s) { s.command = CMD_READ; s.showTiming = 1; merged(s, names({"/Q"})); }},

        // Lines that end before their file list.
        {{}, ParseResult::Failure},
        {{"1"}, ParseResult::Failure},
        {{"1", "w"}, ParseResult::Failure},
        {{"1", "r"}, ParseResult::Failure},
        {{"1", "e"}, ParseResult::Success, [](RunSettings& s) { s.command = CMD_ERASE; }},
    };
    return table;
}

class CommandLineTable : public ::testing::TestWithParam<size_t> {};

// The checks run from the outcome inwards, and each kind of refusal returns before the values it
// does not define: Failure before the drive, Refusal before the settings.
TEST_P(CommandLineTable, SettingsDriveAndConsole) {
    const Case& c = cases()[GetParam()];
    SCOPED_TRACE(describe(c.args));
    testing::TempDir dir;
    dir.enter();
    // The files must be there before the parse, since for W the parser chooses between FW.HEX and
    // FW0.HEX to FWF.HEX by what exists on disk.
    for (const std::string& f : c.existingFiles) {
        // "ab/CDEFGH0.HEX" needs its folder ab first. For "X0.HEX/" the parent path is X0.HEX
        // itself, so this line alone makes the folder and the next one writes no file.
        std::filesystem::create_directories((dir / f).parent_path());
        if (f.back() != '/') testing::writeText(dir / f, "x");
    }

    std::vector<std::string> args = {"/opt/veldrune/veldrune"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ConsoleOnly io;
    RunSettings settings;
    DriveEntry drive;
    int scans = 0;
    // Takes the place of the drive scan: it counts its calls, fills in the drive the case asks for
    // and reports it as chosen. With NotExpected the drive stays untouched and the call is a
    // failure.
    const DriveChooser chooser = [&](platform::Platform&, DriveEntry& d) {
        ++scans;
        EXPECT_NE(c.scan, Scan::NotExpected) << "scan called";
        if (c.scan == Scan::Ich5SecSlave) d = DriveEntry{2, 0x170, 0xB0, "ICH5 Sec Slave"};
        if (c.scan == Scan::Si3112PriMaster) d = DriveEntry{1, 0x1F0, 0xA0, "Si3112 Pri Master"};
        return discovery::DriveChoiceEnd::Chosen;
    };

    const ParseResult result = parseCommandLine(io, args, settings, drive, chooser);
    ASSERT_EQ(c.result, result);
    EXPECT_EQ(c.scan == Scan::NotExpected ? 0 : 1, scans);

    if (result == ParseResult::Failure) {
        // A refused line reaches no drive: its one line names the word.
        // Without a word given, the line names the last word of the line.
        const std::string named = !c.refusal.empty() ? c.refusal : c.args.size() > 1 ? c.args.back() : "";
        // Failing lines of no word or one word print nothing at all, while {"1", "w"} must already
        // name "w".
        if (named.empty()) {
            EXPECT_EQ("", io.console);
        } else {
            EXPECT_NE(std::string::npos, io.console.find(named)) << io.console;
            // Requires exactly two line ends on the console, so a refusal that spills onto another
            // line fails.
            EXPECT_EQ(1, std::count(io.console.begin(), io.console.end(), '\n') - 1) << io.console;
        }
        return;
    }
    // Built in the order it must appear: the port line first, then, for a refusal, the message
    // about the drive. The comparison is exact, so nothing else may be printed.
    std::string console = portLine(c.port, c.select);
    if (result == ParseResult::Refusal) console += "SiI3112 do not support IDE flash\n";
    EXPECT_EQ(console, io.console);

    EXPECT_EQ(c.port, drive.port);
    EXPECT_EQ(c.select, drive.select);
    EXPECT_EQ(c.sataStyle, drive.sataStyle);
    if (result == ParseResult::Refusal) return;
    // Starts from a fresh RunSettings like the one handed to the parser; c.expect then adds to the
    // two values below or overrides them. The C rows put hexImages back to 0, because the parser
    // returns for C before it sets that field to 1.
    RunSettings want;
    want.command = CMD_WRITE;
    want.hexImages = 1;
    c.expect(want);
    expectSameSettings(want, settings);
}

// "12_1_w_FW_HEX": the case number and the line, with every other character as "_".
std::string caseName(const ::testing::TestParamInfo<size_t>& info) {
    // The index keeps the names unique, which the test framework requires: two rows share the
    // words 1 w FW.HEX and differ only in their files and settings.
    std::string name = std::to_string(info.param);
    for (const std::string& arg : cases()[info.param].args) {
        name += '_';
        for (char c : arg) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Lines, CommandLineTable, ::testing::Range<size_t>(0, cases().size()), caseName);

// Without a chooser argument the parser's own scan runs, here on a simulated machine. Finding no
// drive is reported by a RunExit exception, not by a ParseResult, so a caller has to be ready for
// both.
TEST(CommandLine, ScanThatFindsNoDriveEndsTheRunWithStatus1) {
    testing::TempDir dir;
    auto empty = sim::Machine::fromToml("", dir.path(), "machine.toml").value();
    RunSettings settings;
    DriveEntry drive;
    try {
        parseCommandLine(*empty, {"veldrune", "r", "X.HEX"}, settings, drive);
        FAIL() << "the run went on";
    } catch (const RunExit& exit) {
        EXPECT_EQ(1, exit.status);
    }
    EXPECT_EQ("No Drive Detected\n", empty->console());
}

// No chooser is passed, so a scan would go to ConsoleOnly and be reported as a failure.
TEST(CommandLine, DriveGivenByNumberNeverScans) {
    ConsoleOnly io;
    RunSettings settings;
    DriveEntry drive;
    // Stale values that a drive by number must overwrite: sataStyle has to fall back to 0 and the
    // name to empty.
    drive.name = "left over";
    drive.sataStyle = 3;
    EXPECT_EQ(ParseResult::Success, parseCommandLine(io, {"veldrune", "4", "r", "X"}, settings, drive));
    EXPECT_EQ(0x170, drive.port);
    EXPECT_EQ(0xB0, drive.select);
    EXPECT_EQ(0, drive.sataStyle);
    EXPECT_EQ("", drive.name);
}

// hexDigitValue() refuses nothing: it subtracts by range and keeps the low byte. Up to 0x40 it
// takes off 0x30, so '/' gives -1, stored as 0xFF. From 0x41 to 0x60 it takes off 0x37, so 'Z'
// gives 35, and from 0x61 to 0x7F 0x57, so 'g' gives 16. A blank and '-' are 0.
TEST(HexDigitValue, EveryCharacterHasAValue) {
    struct Digit {
        char c;
        uint8_t value;
    };
    // Characters from 0x80 up count as negative whatever the host's char is: '\x80' is -128, less
    // 0x30 is -176, and the low byte of that is 0x50.
    const Digit digits[] = {
        {'0', 0},    {'9', 9},    {'A', 10},   {'F', 15},   {'a', 10},   {'f', 15},
        {' ', 0},    {'-', 0},    {'G', 16},   {'Z', 35},   {'`', 0x29}, {'g', 16},
        {'~', 0x27}, {'\x7F', 0x28}, {'@', 0x10}, {':', 10}, {'/', 0xFF}, {'\0', 0xD0},
        {'\x80', 0x50}, {'\xFF', 0xCF},
    };
    for (const Digit& d : digits) {
        EXPECT_EQ(d.value, hexDigitValue(d.c)) << "character 0x" << std::hex << (d.c & 0xFF);
    }
}

}  // namespace
}  // namespace veldrune::app

// Faults of a real PC against every command that reads or writes a file,
// end to end through the command line: for each cell the status, the one
// error line, the drive released, no file made under the name the user gave,
// an earlier thing of that name untouched, and the flash and DSP memory as
// they were (every fault here is found before the drive is touched).
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <filesystem>
#include <sstream>
#include <string>

#include "sim/flash_part.h"
#include "support/temp_dir.h"
#include "sim/optical_drive.h"
#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

enum class Fault {
    MissingInput,      // the input file is not there (vanished, or a typo)
    InputIsAFolder,    // the input name is a folder: nothing to read
    TruncatedInput,    // the image ends in the middle of a record
    NoOutputFolder,    // the output file's folder does not exist
    OutputIsAFolder,   // the output name is a folder: it cannot be written, and stays as it is
};

struct Cell {
    const char* name;
    const char* command;  // the command line; "FILE" stands for the file of the fault
    const char* chip;
    const char* drive;    // extra lines of the drive
    Fault fault;
    int status;
    const char* errorLine;
};

constexpr const char* PACKET_DRIVE = "[drive.packet]\nbuffer_commands = true\n";
constexpr const char* OPEN_INPUT = "ERR:fail to open input file!\n";
constexpr const char* FORMAT = "ERR:input file format mismatched!\n";
constexpr const char* OPEN_OUTPUT = "ERR:fail to open output file!\n";

std::string fileFor(Fault fault, bool hex) {
    switch (fault) {
        case Fault::MissingInput: return hex ? "gone.hex" : "gone.txt";
        case Fault::InputIsAFolder:
        case Fault::OutputIsAFolder: return hex ? "folder.hex" : "folder.txt";
        case Fault::TruncatedInput: return "cut.hex";
        case Fault::NoOutputFolder: return hex ? "nowhere/out.hex" : "nowhere/out.txt";
    }
    return "";
}

class FaultMatrix : public ::testing::TestWithParam<Cell> {};

TEST_P(FaultMatrix, StatusOneErrorLineDriveReleasedFilesAndFlashAsTheySay) {
    const Cell& cell = GetParam();
    SimulatedPc pc(oneDrive(2, "ide", cell.chip, cell.drive));
    const uint32_t size = std::string(cell.chip) == "ICE28LF010" ? 0x20000 : 0x80000;
    const std::vector<uint8_t> flash = pc.fillFlash(size, 11);
    const std::vector<uint8_t> dsp(24576, 0x3C);
    writeBytes(pc.path("dsp.bin"), dsp);
    std::filesystem::create_directory(pc.path("folder.hex"));
    std::filesystem::create_directory(pc.path("folder.txt"));
    writeText(pc.path("folder.hex") / "inside.txt", "kept\n");
    // An image of the whole flash that stops in the middle of its second record.
    const std::string image = encodeHexImage(flash);
    writeText(pc.path("cut.hex"), image.substr(0, image.find('\n', image.find('\n') + 1) - 20));

    std::string line = cell.command;
    const std::string file = fileFor(cell.fault, line.find("FILE.txt") == std::string::npos);
    line.replace(line.find("FILE"), line.find("FILE.txt") != std::string::npos ? 8 : 4, file);
    const ToolResult result = pc.run(line);

    EXPECT_EQ(result.status, cell.status) << result.console;
    const size_t lastLine = result.console.rfind('\n', result.console.size() - 2);
    EXPECT_EQ(result.console.substr(lastLine + 1), cell.errorLine) << result.console;
    EXPECT_EQ(result.console.find("ERR:"), result.console.rfind("ERR:")) << "one error line: " << result.console;
    EXPECT_EQ(pc.machine().drive(2)->window(), sim::DebugWindow::None) << "the drive is released";
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), flash)) << "the flash as it was";
    EXPECT_TRUE(sameBytes(pc.bytes("dsp.bin"), dsp)) << "the DSP memory as it was";
    EXPECT_FALSE(std::filesystem::exists(pc.path("gone.hex")) || std::filesystem::exists(pc.path("gone.txt")) ||
                 std::filesystem::exists(pc.path("nowhere")))
        << "no file made under the name given";
    EXPECT_TRUE(std::filesystem::is_directory(pc.path("folder.hex")));
    EXPECT_EQ(readText(pc.path("folder.hex") / "inside.txt"), "kept\n") << "an earlier thing of that name untouched";
}

const Cell CELLS[] = {
    {"W_MissingInput", "2 w FILE", "SST39SF040", "", Fault::MissingInput, 252, OPEN_INPUT},
    {"W_InputIsAFolder", "2 w FILE", "SST39SF040", "", Fault::InputIsAFolder, 252, OPEN_INPUT},
    {"W_TruncatedInput", "2 w FILE", "SST39SF040", "", Fault::TruncatedInput, 249, FORMAT},
    {"SW_MissingInput", "2 sw /M FILE", "ICE28LF010", "", Fault::MissingInput, 252, OPEN_INPUT},
    {"SW_InputIsAFolder", "2 sw /M FILE", "ICE28LF010", "", Fault::InputIsAFolder, 252, OPEN_INPUT},
    {"SW_TruncatedInput", "2 sw /M FILE", "ICE28LF010", "", Fault::TruncatedInput, 249, FORMAT},
    {"UW_MissingInput", "2 uw FILE", "SST39SF040", PACKET_DRIVE, Fault::MissingInput, 252, OPEN_INPUT},
    {"UW_InputIsAFolder", "2 uw FILE", "SST39SF040", PACKET_DRIVE, Fault::InputIsAFolder, 252, OPEN_INPUT},
    {"UW_TruncatedInput", "2 uw FILE", "SST39SF040", PACKET_DRIVE, Fault::TruncatedInput, 249, FORMAT},
    {"DW_MissingInput", "2 dw FILE.txt", "SST39SF040", "", Fault::MissingInput, 252, OPEN_INPUT},
    {"DW_InputIsAFolder", "2 dw FILE.txt", "SST39SF040", "", Fault::InputIsAFolder, 252, OPEN_INPUT},
    {"R_NoOutputFolder", "2 r FILE", "SST39SF040", "", Fault::NoOutputFolder, 253, OPEN_OUTPUT},
    {"R_OutputIsAFolder", "2 r FILE", "SST39SF040", "", Fault::OutputIsAFolder, 253, OPEN_OUTPUT},
    {"SR_NoOutputFolder", "2 sr /M FILE", "ICE28LF010", "", Fault::NoOutputFolder, 253, OPEN_OUTPUT},
    {"SR_OutputIsAFolder", "2 sr /M FILE", "ICE28LF010", "", Fault::OutputIsAFolder, 253, OPEN_OUTPUT},
    {"UR_NoOutputFolder", "2 ur FILE", "SST39SF040", PACKET_DRIVE, Fault::NoOutputFolder, 253, OPEN_OUTPUT},
    {"UR_OutputIsAFolder", "2 ur FILE", "SST39SF040", PACKET_DRIVE, Fault::OutputIsAFolder, 253, OPEN_OUTPUT},
    {"DR_NoOutputFolder", "2 dr FILE.txt", "SST39SF040", "", Fault::NoOutputFolder, 253, OPEN_OUTPUT},
    {"DR_OutputIsAFolder", "2 dr FILE.txt", "SST39SF040", "", Fault::OutputIsAFolder, 253, OPEN_OUTPUT},
};

INSTANTIATE_TEST_SUITE_P(Commands, FaultMatrix, ::testing::ValuesIn(CELLS),
                         [](const auto& info) { return std::string(info.param.name); });

// Faults during the run: a full disk, a flash that fails, a controller that
// stops answering, a drive that leaves the debug mode, Esc at each kind of
// wait. For each cell: the status, the one error line (and what follows it),
// the drive released, an earlier output file of the name given untouched, the
// inputs untouched, and the flash either unchanged or in the state that the
// last line says (read back from the saved machine).

enum class Event {
    None,
    StopsAnswering,   // the controller's debug status never shows ready again (Esc 2 s later)
    LeavesDebugMode,  // the controller drops out of the debug mode, as after a reset (Esc 2 s later)
    Esc,              // the user presses Esc
};

struct RunCell {
    const char* name;
    const char* chip;
    const char* drive;  // extra lines of the drive
    const char* line;   // fw.hex: the image of the whole flash; out.hex, out.txt: earlier files
    Event event;
    const char* onText;  // the event comes afterUs after the console first shows this ("": the start)
    uint64_t afterUs;
    uint64_t fileLimit;  // bytes any file may grow to (0: no limit)
    int status;
    const char* errorLine;  // the one ERR: line ("" for a run that ends without one)
    const char* says;       // what the lines after it hold ("": there are none)
};

void PrintTo(const RunCell& cell, std::ostream* out) { *out << cell.name; }

using Bytes = std::vector<uint8_t>;

constexpr const char* WRITE_FLASH = "ERR:fail to write flash!";
constexpr const char* ERASE_FLASH = "ERR:fail to erase flash!";
constexpr const char* VERIFY = "ERR:verify flash failed!";
constexpr const char* USER_BREAK = "ERR:user break";
constexpr const char* WRITE_OUTPUT = "ERR:fail to write output file!";
constexpr const char* NONE = "";

std::string hexAddress(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%05X", static_cast<unsigned>(address));
    return text;
}

// The range [from, to) of "... at 00000-1FFFF" or "the write of 00000-1FFFF".
std::pair<uint32_t, uint32_t> rangeAfter(const std::string& text, const std::string& mark) {
    const size_t at = text.find(mark) + mark.size();
    return {static_cast<uint32_t>(std::stoul(text.substr(at, 5), nullptr, 16)),
            static_cast<uint32_t>(std::stoul(text.substr(at + 6, 5), nullptr, 16)) + 1};
}

// The flash after a run, against the flash before it and the image the run
// wrote: what the console says it holds.
::testing::AssertionResult flashAsTheConsoleSays(const std::string& console, const std::string& command, int status,
                                                 const Bytes& before, const Bytes& image, const Bytes& after) {
    if (after.size() != before.size()) return ::testing::AssertionFailure() << "the flash changed its size";
    const std::string erased = "The flash is erased or partly erased at ";
    const std::string written = "The flash is partly written: the write of ";
    auto outside = [&](uint32_t from, uint32_t to) {
        for (uint32_t i = 0; i < after.size(); ++i)
            if ((i < from || i >= to) && after[i] != before[i])
                return ::testing::AssertionFailure() << "changed outside the range said, at " << hexAddress(i);
        return ::testing::AssertionSuccess();
    };
    if (console.find(erased) != std::string::npos) {
        const auto [from, to] = rangeAfter(console, erased);
        for (uint32_t i = from; i < to; ++i)
            if ((after[i] | before[i]) != after[i])  // an erase only sets bits
                return ::testing::AssertionFailure() << "neither erased nor as it was at " << hexAddress(i);
        return outside(from, to);
    }
    if (console.find(written) != std::string::npos) {
        const auto [from, to] = rangeAfter(console, written);
        const std::string bankMark = "stopped in bank ";
        const size_t bankAt = console.find(bankMark) + bankMark.size();
        const uint32_t stopped = static_cast<uint32_t>(std::stoul(console.substr(bankAt))) << 16;
        for (uint32_t i = from; i < to; ++i) {
            const uint8_t want = i < image.size() ? image[i] : 0xFF;
            // Banks before the one that stopped hold the image; from there on
            // a byte is as it was (a sector not reached yet), erased, or
            // programmed part way towards the image.
            const bool asSaid = i < stopped ? after[i] == want : after[i] == before[i] || (after[i] & want) == want;
            if (!asSaid) return ::testing::AssertionFailure() << "not as said at " << hexAddress(i);
        }
        return outside(from, to);
    }
    if (console.find("The flash is in an unknown state") != std::string::npos) return ::testing::AssertionSuccess();
    if (status != 0) return outside(0, 0);
    if (command == "e") {
        for (uint32_t i = 0; i < after.size(); ++i)
            if (after[i] != 0xFF) return ::testing::AssertionFailure() << "not erased at " << hexAddress(i);
        return ::testing::AssertionSuccess();
    }
    if (command == "w" || command == "sw" || command == "uw") {
        if (!sameBytes(slice(after, 0, image.size()), image)) return sameBytes(slice(after, 0, image.size()), image);
        return command == "uw" ? ::testing::AssertionSuccess() : outside(0, static_cast<uint32_t>(image.size()));
    }
    return outside(0, 0);
}

std::string commandOf(const std::string& line) {
    std::istringstream words(line);
    std::string drive, command;
    words >> drive >> command;
    return command;
}

void happen(Event event, sim::Machine& machine) {
    const uint64_t nowMs = machine.nowNs() / sim::NS_PER_MS;
    switch (event) {
    case Event::None: break;
    case Event::StopsAnswering:
        machine.drive(2)->setNeverReady(true);
        machine.scheduleKey(nowMs + 2000, 27);  // the user sees nothing move
        break;
    case Event::LeavesDebugMode:
        machine.drive(2)->setWindow(sim::DebugWindow::None);
        machine.scheduleKey(nowMs + 2000, 27);
        break;
    case Event::Esc: machine.scheduleKey(nowMs, 27); break;
    }
}

class RunFaultMatrix : public ::testing::TestWithParam<RunCell> {};

TEST_P(RunFaultMatrix, StatusErrorLineDriveReleasedFilesKeptFlashAsSaid) {
    const RunCell& cell = GetParam();
    SimulatedPc pc(oneDrive(2, "ide", cell.chip, cell.drive));
    const sim::ChipModel* model = sim::findChipModel(cell.chip);
    ASSERT_NE(model, nullptr);
    const Bytes before = pc.fillFlash(model->size, 11);
    const Bytes image = patternBytes(0x20000, 5);
    writeText(pc.path("fw.hex"), encodeHexImage(image));
    Bytes dsp(24576);
    for (size_t i = 0; i < dsp.size(); ++i) dsp[i] = static_cast<uint8_t>(i * 7 + 3);
    writeBytes(pc.path("dsp.bin"), dsp);
    std::string dump;
    for (size_t n = 0; n < 6144; ++n) {  // the DW input: a dump of other words than the DSP holds
        char word[16];
        std::snprintf(word, sizeof word, "%02x%02x%02x\n", dsp[n + 0x4000] ^ 0xFF, dsp[n + 0x2000] ^ 0xFF,
                      dsp[n] ^ 0xFF);
        dump += word;
    }
    writeText(pc.path("dsp.txt"), dump);
    writeText(pc.path("out.hex"), "earlier\n");
    writeText(pc.path("out.txt"), "earlier\n");
    if (cell.event != Event::None)
        pc.during({cell.onText, cell.afterUs, [event = cell.event](sim::Machine& m) { happen(event, m); }});
    pc.limitFileSize(cell.fileLimit);

    const ToolResult result = pc.run(cell.line);
    const std::string& console = result.console;
    EXPECT_EQ(result.status, cell.status) << console;
    const size_t error = console.find("\nERR:");
    if (*cell.errorLine == 0) {
        EXPECT_EQ(error, std::string::npos) << console;
    } else {
        ASSERT_NE(error, std::string::npos) << console;
        EXPECT_EQ(console.find("ERR:", error + 2), std::string::npos) << "one error line: " << console;
        const size_t end = console.find('\n', error + 1);
        EXPECT_EQ(console.substr(error + 1, end - error - 1), cell.errorLine) << console;
        if (*cell.says == 0) {
            EXPECT_EQ(end, console.size() - 1) << "the error line is the last: " << console.substr(end);
        } else {
            EXPECT_NE(console.find(cell.says, end), std::string::npos) << console.substr(end);
        }
        EXPECT_EQ(console.find("REBOOT", error), std::string::npos);
    }
    EXPECT_EQ(pc.machine().drive(2)->window(), sim::DebugWindow::None) << "the drive is released";
    EXPECT_TRUE(flashAsTheConsoleSays(console, commandOf(cell.line), result.status, before, image,
                                      pc.bytes("flash.bin")))
        << console;
    if (commandOf(cell.line) != "dw") {
        EXPECT_TRUE(sameBytes(pc.bytes("dsp.bin"), dsp)) << "the DSP memory as it was";
    }
    if (result.status != 0) {
        EXPECT_EQ(pc.text("out.hex"), "earlier\n") << "an earlier file of the name given untouched";
        EXPECT_EQ(pc.text("out.txt"), "earlier\n") << "an earlier file of the name given untouched";
    }
    if (std::filesystem::exists(pc.path("pwrcur.bin"))) {
        EXPECT_TRUE(sameBytes(pc.bytes("pwrcur.bin"), slice(before, 0x1F000, 0x20000))) << "the OPC area as it was";
    }
    EXPECT_EQ(pc.text("fw.hex"), encodeHexImage(image)) << "the input untouched";
    EXPECT_EQ(pc.text("dsp.txt"), dump) << "the input untouched";
}

constexpr const char* SMALL = "SST39SF010A";  // 128 KB: two banks, fw.hex fills it
constexpr const char* ICE = "ICE28LF010";
constexpr const char* BIG = "SST39SF040";
constexpr const char* SERIAL = "SST25VF040";  // 512 KB behind the controller's buffer, 4 KB sectors
constexpr const char* PACKET = "[drive.packet]\nbuffer_commands = true\n";
constexpr const char* SLOW_PACKETS = "[drive.packet]\nbusy_ms = 3600000\n";
constexpr uint64_t K = 1024;

const RunCell RUN_CELLS[] = {
    // W
    {"W_ProgramFailsOnce", SMALL, "[drive.faults]\nprogram_fails = [{ address = 0x10005, times = 1 }]\n",
     "2 w /M fw.hex", Event::None, "", 0, 0, 0, NONE, ""},
    {"W_ProgramFailsAlways", SMALL, "[drive.faults]\nprogram_fails = [{ address = 0x0005 }]\n", "2 w /M fw.hex",
     Event::None, "", 0, 0, 247, WRITE_FLASH,
     "The flash is partly written: the write of 00000-1FFFF stopped in bank 0."},
    {"W_EraseFailsOnce", SMALL, "[drive.faults]\nerase_fails = 1\n", "2 w /M fw.hex", Event::None, "", 0, 0, 0,
     NONE, ""},
    {"W_EraseFailsAlways", SMALL, "[drive.faults]\nerase_fails = \"always\"\n", "2 w /M fw.hex", Event::None, "", 0,
     0, 246, ERASE_FLASH, "The flash is erased or partly erased at 00000-1FFFF."},
    {"W_ChipBusyForever", SMALL, "[drive.faults]\nbusy_forever = true\n", "2 w /M fw.hex", Event::Esc,
     "Backup of the flash", 3000000, 0, 240, USER_BREAK, "The flash is erased or partly erased at 00000-1FFFF."},
    {"W_SerialProgramFailsAlways", SERIAL, "[drive.faults]\nprogram_fails = [{ address = 0x10005 }]\n",
     "2 w /M fw.hex", Event::None, "", 0, 0, 247, WRITE_FLASH, "The flash is partly written"},
    {"W_ControllerNeverAnswers", SMALL, "", "2 w /M fw.hex", Event::StopsAnswering, "", 0, 0, 240, USER_BREAK,
     ""},
    {"W_ControllerStopsAnsweringWhileProgramming", SMALL, "", "2 w /M fw.hex", Event::StopsAnswering, "Updating", 50000,
     0, 240, USER_BREAK, "The flash is partly written"},
    {"W_DriveLeavesDebugModeWhileProgramming", SMALL, "", "2 w /M fw.hex", Event::LeavesDebugMode, "Updating", 50000, 0,
     240, USER_BREAK, "The flash is partly written"},
    {"W_OpcKeptWhenTheWriteFails", SMALL, "[drive.faults]\nprogram_fails = [{ address = 0x0005 }]\n",
     "2 w /O 1F000 1000 /M fw.hex", Event::None, "", 0, 0, 247, WRITE_FLASH,
     "pwrcur.bin holds the OPC area. Write it again with: veldrune 2 w /O 1F000 1000 /F /M fw.hex\n"},
    {"W_EscWhileBackingUp", SMALL, "", "2 w /M fw.hex", Event::Esc, "Flash Type", 20000, 0, 240, USER_BREAK, ""},
    {"W_EscWhileErasing", SMALL, "", "2 w /M fw.hex", Event::Esc, "Backup of the flash", 1000, 0, 240, USER_BREAK,
     "The flash is erased or partly erased at 00000-1FFFF."},
    {"W_EscWhileProgramming", SMALL, "", "2 w /M fw.hex", Event::Esc, "Updating", 50000, 0, 240, USER_BREAK,
     "The flash is partly written"},
    {"W_EscWhileVerifying", SMALL, "", "2 w /M fw.hex", Event::Esc, "Verifying", 1000, 0, 240, USER_BREAK,
     "The flash is partly written"},
    {"W_FullDiskForTheBackup", SMALL, "", "2 w /M fw.hex", Event::None, "", 0, 64 * K, 251, WRITE_OUTPUT, ""},
    // E
    {"E_EraseFailsOnce", SMALL, "[drive.faults]\nerase_fails = 1\n", "2 e", Event::None, "", 0, 0, 0, NONE, ""},
    {"E_EraseFailsAlways", SMALL, "[drive.faults]\nerase_fails = \"always\"\n", "2 e", Event::None, "", 0, 0, 246,
     ERASE_FLASH, "The flash is erased or partly erased at 00000-1FFFF."},
    {"E_ControllerStopsAnsweringWhileErasing", SMALL, "", "2 e", Event::StopsAnswering, "Backup of the flash", 1000, 0,
     240, USER_BREAK, "The flash is erased or partly erased at 00000-1FFFF."},
    {"E_DriveLeavesDebugModeWhileErasing", SMALL, "", "2 e", Event::LeavesDebugMode, "Backup of the flash", 1000, 0,
     240, USER_BREAK, "The flash is erased or partly erased at 00000-1FFFF."},
    {"E_EscWhileErasing", SMALL, "", "2 e", Event::Esc, "Backup of the flash", 1000, 0, 240, USER_BREAK,
     "The flash is erased or partly erased at 00000-1FFFF."},
    {"E_EscWhileBackingUp", SMALL, "", "2 e", Event::Esc, "Flash Type", 20000, 0, 240, USER_BREAK, ""},
    {"E_FullDiskForTheBackup", SMALL, "", "2 e", Event::None, "", 0, 64 * K, 251, WRITE_OUTPUT, ""},
    // C
    {"C_ControllerNeverAnswers", SMALL, "", "2 c", Event::StopsAnswering, "", 0, 0, 240, USER_BREAK, ""},
    {"C_DriveLeavesDebugModeWhileIdentifying", SMALL, "", "2 c", Event::LeavesDebugMode, "", 20, 0, 240, USER_BREAK,
     ""},
    // R
    {"R_FullDisk", BIG, "", "2 r /dev/full", Event::None, "", 0, 0, 251, WRITE_OUTPUT, ""},
    {"R_FileSizeLimit", BIG, "", "2 r out.hex", Event::None, "", 0, 64 * K, 251, WRITE_OUTPUT, "out.hex.partial"},
    {"R_ControllerStopsAnsweringWhileReading", BIG, "", "2 r out.hex", Event::StopsAnswering, "Reading", 100000, 0, 240,
     USER_BREAK, "out.hex.partial"},
    {"R_DriveLeavesDebugModeWhileReading", BIG, "", "2 r out.hex", Event::LeavesDebugMode, "Reading", 100000, 0, 240,
     USER_BREAK, "out.hex.partial"},
    {"R_EscWhileReading", BIG, "", "2 r out.hex", Event::Esc, "Reading", 100000, 0, 240, USER_BREAK, "out.hex.partial"},
    // SR, SW
    {"SR_FullDisk", ICE, "", "2 sr /M /dev/full", Event::None, "", 0, 0, 251, WRITE_OUTPUT, ""},
    {"SR_EscWhileReading", ICE, "", "2 sr /M out.hex", Event::Esc, "Reading", 20000, 0, 240, USER_BREAK,
     "out.hex.partial"},
    {"SW_ProgramFailsAlways", ICE, "[drive.chip]\ndead_block = 0x0100\n", "2 sw /M fw.hex", Event::None, "", 0, 0,
     245, VERIFY, "The flash is partly written: the write of 00000-0FFFF stopped in bank 0."},
    {"SW_ControllerStopsAnsweringWhileProgramming", ICE, "", "2 sw /M fw.hex", Event::StopsAnswering, "Updating", 50000,
     0, 240, USER_BREAK, "The flash is partly written"},
    {"SW_EscWhileErasing", ICE, "", "2 sw /M fw.hex", Event::Esc, "Backup of the flash", 1000, 0, 240, USER_BREAK,
     "The flash is erased or partly erased"},
    {"SW_EscWhileProgramming", ICE, "", "2 sw /M fw.hex", Event::Esc, "Updating", 50000, 0, 240, USER_BREAK,
     "The flash is partly written"},
    {"SW_FullDiskForTheBackup", ICE, "", "2 sw /M fw.hex", Event::None, "", 0, 64 * K, 251, WRITE_OUTPUT, ""},
    // UR, UW
    {"UR_FullDisk", BIG, PACKET, "2 ur /dev/full", Event::None, "", 0, 0, 251, WRITE_OUTPUT, ""},
    {"UR_FileSizeLimit", BIG, PACKET, "2 ur out.hex", Event::None, "", 0, 64 * K, 251, WRITE_OUTPUT,
     "out.hex.partial"},
    {"UR_EscWhileTheDriveIsBusy", BIG, SLOW_PACKETS, "2 ur out.hex", Event::Esc, "", 100000, 0, 240, USER_BREAK, ""},
    // The first packet (the backup's first read) keeps the drive busy.
    {"UW_EscWhileTheDriveIsBusyBeforeTheCopy", BIG, SLOW_PACKETS, "2 uw fw.hex", Event::Esc, "Backup.....", 100000, 0, 240,
     USER_BREAK, ""},
    {"UW_DriveRefusesEveryPacket", BIG, "[drive.packet]\nerror_always = true\n", "2 uw /NOBACKUP fw.hex", Event::None, "", 0,
     0, 247, WRITE_FLASH, ""},
    {"UW_EscWhileTheDriveCopies", BIG, PACKET, "2 uw fw.hex", Event::Esc, "process DRAM to FLASH", 100000, 0, 0, NONE,
     ""},
    // DR, DW
    {"DR_FullDisk", BIG, "", "2 dr /dev/full", Event::None, "", 0, 0, 251, WRITE_OUTPUT, ""},
    {"DR_FileSizeLimit", BIG, "", "2 dr out.txt", Event::None, "", 0, 4 * K, 251, WRITE_OUTPUT, "out.txt.partial"},
    {"DR_ControllerStopsAnswering", BIG, "", "2 dr out.txt", Event::StopsAnswering, "Count", 1000, 0, 240, USER_BREAK,
     "out.txt.partial"},
    {"DR_EscWhileReading", BIG, "", "2 dr out.txt", Event::Esc, "Count", 1000, 0, 240, USER_BREAK, "out.txt.partial"},
    {"DW_DspTakesNoWrites", BIG, "dsp_read_only = true\n", "2 dw dsp.txt", Event::None, "", 0, 0, 245, VERIFY, ""},
    {"DW_ControllerStopsAnswering", BIG, "", "2 dw dsp.txt", Event::StopsAnswering, "Count", 1000, 0, 240, USER_BREAK,
     ""},
    {"DW_DriveLeavesDebugMode", BIG, "", "2 dw dsp.txt", Event::LeavesDebugMode, "Count", 1000, 0, 240, USER_BREAK,
     ""},
    {"DW_EscWhileWriting", BIG, "", "2 dw dsp.txt", Event::Esc, "Count", 1000, 0, 240, USER_BREAK, ""},
};

INSTANTIATE_TEST_SUITE_P(Commands, RunFaultMatrix, ::testing::ValuesIn(RUN_CELLS),
                         [](const auto& info) { return std::string(info.param.name); });

// The executable as a user starts it, where the faults come from the host:
// the reader of the output pipe goes away, the shell limits the file size, a
// FIFO lies where a file is looked for. The run ends as its status says, the
// drive is released (the state file says "ata"), an earlier file of the name
// given is untouched, the flash too.
struct HostCell {
    const char* name;
    const char* run;  // a shell line in the run's folder; TOOL stands for the tool
    int status;
    const char* line;  // a line of console.txt ("" when the console went into a closed pipe)
    bool outputKept;       // out.hex still holds the earlier file
};

class HostFaultMatrix : public ::testing::TestWithParam<HostCell> {};

void PrintTo(const HostCell& cell, std::ostream* out) { *out << cell.name; }

TEST_P(HostFaultMatrix, StatusLastLineDriveReleasedFilesAndFlashKept) {
    const HostCell& cell = GetParam();
    TempDir dir;
    writeText(dir / "m.toml", oneDrive(2, "ide", "SST39SF040"));
    const Bytes flash = patternBytes(0x80000, 21);
    writeBytes(dir / "flash.bin", flash);
    writeText(dir / "out.hex", "earlier\n");
    writeText(dir / "fw.hex", encodeHexImage(patternBytes(0x80000, 5)));
    std::string line = cell.run;
    for (size_t at = line.find("TOOL"); at != std::string::npos; at = line.find("TOOL", at + 1))
        line.replace(at, 4, "env VELDRUNE_MACHINE=m.toml VELDRUNE_STATE_DIR=state " + tool());
    const Outcome outcome = shell("cd " + dir.path().string() + " && " + line);

    EXPECT_EQ(readText(dir / "status.txt"), std::to_string(cell.status) + "\n") << outcome.output;
    if (*cell.line != 0) {
        const std::string console = readText(dir / "console.txt");
        EXPECT_NE(console.find(std::string("\n") + cell.line + "\n"), std::string::npos) << console;
        EXPECT_EQ(console.find("ERR:"), console.rfind("ERR:")) << console;
    }
    EXPECT_NE(readText(dir / "m.toml.state").find("drive 2 ata"), std::string::npos) << "the drive is released";
    EXPECT_TRUE(sameBytes(readBytes(dir / "flash.bin"), flash)) << "the flash as it was";
    if (cell.outputKept) {
        EXPECT_EQ(readText(dir / "out.hex"), "earlier\n") << "an earlier file of the name given untouched";
    } else {
        EXPECT_TRUE(sameBytes(decodeHexImage(readText(dir / "out.hex")), flash)) << "the whole image";
    }
}

const HostCell HOST_CELLS[] = {
    // The image is larger than what the pipe holds: a write fails for certain.
    {"R_ImageIntoAClosedPipe",
     "mkfifo pipe.hex && (head -c 100 pipe.hex >/dev/null &) && TOOL 2 r pipe.hex >console.txt; echo $? >status.txt",
     251, "ERR:fail to write output file!", true},
    {"R_ConsoleIntoAClosedPipe", "(TOOL 2 r out.hex </dev/null; echo $? >status.txt) | head -c 20 >/dev/null", 0, "",
     false},
    // 600 KB (sh counts 512-byte blocks): the machine saves its 512 KB flash, the image does not fit.
    {"R_FileSizeLimit", "(ulimit -f 1200; TOOL 2 r out.hex >console.txt 2>&1; echo $? >status.txt)", 251,
     "What was read so far is kept in out.hex.partial", true},
    // A journal that is a FIFO would hold the run in its open: it is not
    // trusted, reported and never opened. C goes on.
    {"C_JournalIsAFifo",
     "mkdir -m 700 state && mkfifo state/port-1f0-select-b0.SST39SF040.jnl && timeout 60 TOOL 2 c </dev/null "
     ">console.txt; echo $? >status.txt",
     0, "*** state/port-1f0-select-b0.SST39SF040.jnl is not trusted (it is a FIFO): it is reported only, never acted on.",
     true},
};

INSTANTIATE_TEST_SUITE_P(Executable, HostFaultMatrix, ::testing::ValuesIn(HOST_CELLS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veldrune::testing

// Faults of a real PC against every command that reads or writes a file,
// end to end through the command line: for each cell the status, the one
// error line, the drive released, no file made under the name the user gave,
// an earlier thing of that name untouched, and the flash and DSP memory as
// they were (every fault here is found before the drive is touched).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace veldrune::testing

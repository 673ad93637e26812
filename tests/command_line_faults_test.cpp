// Command lines that mean one thing or are refused: each line of the table
// with its status, the line that names the word at fault, no port touched
// for a refused line, and no file created.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

constexpr uint32_t FLASH_SIZE = 0x80000;

struct LineCase {
    std::string name;
    std::string line;
    std::vector<std::string> files;  // made before the run: 512 KB of binary, or a DSP dump for .txt
    int status;
    std::string says;    // a line of the console
    bool portsTouched;   // false: the run ends before the first port access
};

std::set<std::string> folderNames(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

const std::vector<LineCase>& lineCases() {
    static const std::vector<LineCase> table = {
        // Options after the file name are refused, for every command.
        {"OpcAfterTheImage", "2 w /B new.bin /O 1F000 1000", {"new.bin"}, 3,
         "\n/O after the file name new.bin: options come before the file list\n", false},
        {"BinaryAfterTheOutput", "2 r orig.bin /B", {}, 3, "\n/B after the file name orig.bin", false},
        {"BankAfterTheNames", "2 e x /A2", {}, 3, "\n/A2 after the file name x", false},
        {"FAfterTheImage", "2 w /O 1F000 1000 new.hex /F", {"new.hex"}, 3, "\n/F after the file name new.hex", false},
        // Names a command does not use.
        {"MissingSecondNameOfAMergedImage", "2 w /B new.bin nonexist.bin", {"new.bin"}, 252,
         "\ncannot open nonexist.bin: No such file or directory\nERR:fail to open input file!\n", false},
        {"SecondNameOfARead", "2 r a.hex b.hex", {}, 3, "\nb.hex is not used: R takes the one file a.hex\n", false},
        {"SecondNameBesideNumberedFiles", "2 w fw.bin extra.bin", {"fw0.bin", "extra.bin"}, 3,
         "\nextra.bin is not used: the files are numbered from fw.bin (fw0.bin, fw1.bin, ...)\n", false},
        {"SecondNameOfADspWrite", "2 dw dsp.txt more.txt", {"dsp.txt", "more.txt"}, 3, "\nmore.txt is not used", false},
        {"SecondNameOfAWholeErase", "2 e x y", {}, 3, "\ny is not used", false},
        {"WordsAfterC", "2 c /SATA", {}, 3, "\nC takes no options and no files: /SATA\n", false},
        // A command word after the options is not taken as the image (a file of that name is there).
        {"CommandWordAfterAnOption", "2 /D w fw.bin", {"w", "fw.bin"}, 3,
         "\nw after the options: the command word comes before them\n", false},
        {"CommandWordAtTheEnd", "2 /B fw.bin R", {"R", "fw.bin"}, 3,
         "\nR after the options: the command word comes before them\n", false},
        // Numbers that are no drive.
        {"DriveZero", "0 c", {}, 3, "\n0 is no drive: the drive is 1 to 4, or left out to find the drives\n", false},
        {"DriveSeven", "7 c", {}, 3, "\n7 is no drive", false},
        {"DriveTwelve", "12 w x.hex", {"x.hex"}, 3, "\n12 is no drive", false},
        {"DriveWithLetters", "2x r out.hex", {}, 3, "\n2x is no drive", false},
        // A control character in a word is shown, never sent to the terminal.
        {"DriveWithAnEscape", "2\x1b[2J c", {}, 3, "\n2\\x1B[2J is no drive", false},
        // Dash words and spelt-out commands.
        {"DashH", "-h", {}, 3, "\nunknown option -h (options begin with /)\n", false},
        {"HelpWord", "help", {}, 3, "\nhelp is no command word: the commands are R W E C UR UW DR DW SR SW V\n", false},
        {"HelpAfterTheDrive", "2 --help", {}, 0, "Ex1: VELDRUNE", false},
        {"HelpAsTheOutput", "2 r --help", {}, 0, "Ex1: VELDRUNE", false},
        {"ReadSpeltOut", "2 read x.hex", {}, 3, "\nread is no command word", false},
        {"DashOutput", "2 r -o x.hex", {}, 3, "\nunknown option -o", false},
        // A count of numbered files: every one must be there.
        {"CountWithTheFirstMissing", "2 w /M2 fw.bin", {"fw.bin"}, 252,
         "\ncannot open fw0.bin: No such file or directory\nERR:fail to open input file!\n", false},
        {"CountWithTheSecondMissing", "2 w /M2 fw.bin", {"fw0.bin"}, 252, "\ncannot open fw1.bin", false},
        // Every input is checked before the first port access.
        {"MissingImage", "2 w new.hex", {}, 252, "\ncannot open new.hex: No such file or directory\n", false},
        {"ImageIsAFolder", "2 w sub", {"sub/"}, 252, "\ncannot open sub: it is a folder\n", false},
        {"MissingDump", "2 dw dsp.txt", {}, 252, "\ncannot open dsp.txt", false},
        {"MissingUpdateImage", "2 uw new.hex", {}, 252, "\ncannot open new.hex", false},
        {"MissingVerifyImage", "2 v new.hex", {}, 252, "\ncannot open new.hex", false},
        {"MissingIceImage", "2 sw fw.hex", {}, 252, "\ncannot open fw0.hex", false},
        // Positions with no drive: refused with a line, no file made.
        {"CheckOfTheEmptyMasterBesideTheDrive", "1 c", {}, 4,
         "\nDrive 1 (port 1F0, master) is no packet device: no debug-mode command is sent to it\n", true},
        {"UpdateReadOfAnEmptyChannel", "3 ur x.bin", {}, 4,
         "\nNo device answers at port 170 (master): it is no packet device; nothing was sent\n", true},
        // The specification's own lines keep their meaning.
        {"Check", "2 c", {}, 0, "\nFlash Type : SST39SF040\n", true},
        {"ReadBinary", "2 r /B flash.bin", {}, 0, "Finished!", true},
        {"WriteMergedImage", "2 w /B new.bin", {"new.bin"}, 0, "Finished!", true},
        {"WriteWithoutACommandWordFromAPipe", "2 new.bin", {"new.bin"}, 0, "Finished!", true},
        {"EraseWithNames", "2 e /A2 x y", {}, 0, "\nFlash Type : SST39SF040\n", true},
    };
    return table;
}

class CommandLineFaults : public ::testing::TestWithParam<size_t> {};

TEST_P(CommandLineFaults, StatusLinePortsAndFiles) {
    const LineCase& c = lineCases()[GetParam()];
    SCOPED_TRACE(c.line);
    NoBackup noBackup;
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    pc.keepTrace();
    pc.fillFlash(FLASH_SIZE, 5);
    pc.run("2 c");  // the machine's own files made
    for (const std::string& f : c.files) {
        if (f.back() == '/') {
            std::filesystem::create_directories(pc.path(f));
        } else if (f.ends_with(".txt")) {
            std::string dump;
            for (int i = 0; i < 6144; ++i) dump += "000000\n";
            writeText(pc.path(f), dump);
        } else {
            writeBytes(pc.path(f), patternBytes(FLASH_SIZE, 7));
        }
    }
    const std::set<std::string> before = folderNames(pc.path(""));

    const ToolResult result = pc.run(c.line);
    EXPECT_EQ(c.status, result.status) << result.console;
    EXPECT_NE(std::string::npos, result.console.find(c.says)) << result.console;
    if (c.status == 3) {
        EXPECT_NE(std::string::npos, result.console.find("Ex1: VELDRUNE")) << "the usage text follows";
    }
    if (!c.portsTouched) {
        EXPECT_EQ(0u, pc.machine().trace().size()) << "a port was touched";
    }
    if (!c.portsTouched || c.status != 0) {
        EXPECT_EQ(before, folderNames(pc.path(""))) << "a file was made";
    }
}

std::string lineCaseName(const ::testing::TestParamInfo<size_t>& info) { return lineCases()[info.param].name; }

INSTANTIATE_TEST_SUITE_P(Lines, CommandLineFaults, ::testing::Range<size_t>(0, lineCases().size()), lineCaseName);

}  // namespace
}  // namespace veldrune::testing

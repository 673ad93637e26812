// Image file names are paths: the whole tool, from the command line to the
// files it writes.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

constexpr uint32_t FLASH_SIZE = 0x80000;

struct ImageCase {
    const char* name;
    std::string line;   // after the drive number and R
    std::string file;   // the file written
    bool hex;
};

// R writes Intel-HEX or binary by the file's own name, never by its folders.
TEST(FileNames, TheImageFormatFollowsTheFilesOwnName) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    std::vector<uint8_t> flash = pc.fillFlash(FLASH_SIZE, 9);
    std::filesystem::create_directories(pc.path("bin"));
    std::filesystem::create_directories(pc.path("binky"));
    const ImageCase cases[] = {
        {"folder bin", pc.path("bin/fw.hex").string(), "bin/fw.hex", true},
        {"folder binky", "binky/x.hex", "binky/x.hex", true},
        {"/B", "/B fw.img", "fw.img", false},
        {"BIN extension", "bin/FW.BIN", "bin/FW.BIN", false},
        {"BIN inside the name", "bin/CABIN.HEX", "bin/CABIN.HEX", false},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        ToolResult result = pc.run("2 r " + c.line);
        ASSERT_EQ(result.status, 0) << result.console;
        if (c.hex)
            EXPECT_TRUE(sameBytes(decodeHexImage(pc.text(c.file)), flash));
        else
            EXPECT_TRUE(sameBytes(pc.bytes(c.file), flash));
    }
}

TEST(FileNames, TheBankDigitGoesIntoTheFilesOwnName) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    std::vector<uint8_t> flash = pc.fillFlash(FLASH_SIZE, 9);
    std::filesystem::create_directories(pc.path("sub"));
    ToolResult result = pc.run("2 r /M2 ./x.hex");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_TRUE(sameBytes(decodeHexImage(pc.text("x0.hex")), flash));
    EXPECT_FALSE(std::filesystem::exists(pc.path("0.")));

    // SR (128 KB): one bank per numbered file, in the folder named.
    ToolResult perBank = pc.run("2 sr ./sub/../sub/fw.hex");
    ASSERT_EQ(perBank.status, 0) << perBank.console;
    for (char digit : std::string("01"))
        EXPECT_TRUE(std::filesystem::exists(pc.path(std::string("sub/fw") + digit + ".hex"))) << digit;
}

TEST(FileNames, ALineThatEndsWithAnOptionWordGetsTheUsageText) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    pc.keepTrace();
    for (const char* line : {"2 r /T", "2 r /O 1F000 8000 /F", "2 e /A1"}) {
        SCOPED_TRACE(line);
        ToolResult result = pc.run(line);
        EXPECT_EQ(result.status, 3);
        EXPECT_NE(result.console.find("Ex1: VELDRUNE <R|W|E|C|UW>"), std::string::npos) << result.console;
        EXPECT_FALSE(std::filesystem::exists(pc.path("/T")));
        EXPECT_FALSE(std::filesystem::exists(pc.path("/F")));
        for (const sim::TraceEntry& e : pc.machine().trace().entries()) EXPECT_FALSE(e.out) << "a port was written";
    }
}

// A "/" word that names no option, before the file list, is a mistyped
// option: the usage text with a line naming it, and no file of that name in
// the root folder.
TEST(FileNames, AnUnknownOptionWordGetsTheUsageTextAndALineNamingIt) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    pc.keepTrace();
    pc.fillFlash(FLASH_SIZE, 9);
    struct Case {
        std::string line;
        std::string word;
    };
    const Case cases[] = {{"2 r /\xC3\x84 x.hex", "/\xC3\x84"},
                          {"2 r /Q A B C", "/Q"},
                          {"2 w /F x.hex", "/F"},
                          {"2 r /T /SAT x.hex", "/SAT"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ToolResult result = pc.run(c.line);
        EXPECT_EQ(result.status, 3);
        const size_t named = result.console.find("\nunknown option " + c.word + "\n");
        EXPECT_NE(named, std::string::npos) << result.console;
        EXPECT_GT(result.console.find("Ex1: VELDRUNE <R|W|E|C|UW>"), named) << "the usage text follows";
        EXPECT_FALSE(std::filesystem::exists(pc.path("x.hex")));
        EXPECT_FALSE(std::filesystem::exists(c.word));
        for (const sim::TraceEntry& e : pc.machine().trace().entries()) EXPECT_FALSE(e.out) << "a port was written";
    }
}

}  // namespace
}  // namespace veldrune::testing

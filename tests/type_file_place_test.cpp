// Where the tool finds veldrune.typ: beside the program (a build folder),
// then in share/veldrune/ of the prefix that holds the program's bin/.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

// Runs the tool with its program path inside a temporary prefix and tells from the console which
// type file it read. The two rows differ only in the chip name, so the name printed after "Flash
// Type" gives away the place the row came from. A test has to create the folders and files and set
// the path before the run, since the search happens during it.
const std::string ROW_PREFIX = "bf b7 WRT_JEDEC 80000 1000 FROM_PREFIX\n";
const std::string ROW_BESIDE = "bf b7 WRT_JEDEC 80000 1000 FROM_BESIDE\n";

TEST(TypeFilePlace, BesideTheProgramFirstThenTheSharedFolderOfItsPrefix) {
    const struct {
        const char* name;
        bool beside;
        bool shared;
        const char* chip;
    } cases[] = {
        {"only in the prefix", false, true, "FROM_PREFIX"},
        {"in both", true, true, "FROM_BESIDE"},
        {"only beside", true, false, "FROM_BESIDE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
        TempDir prefix;
        std::filesystem::create_directories(prefix / "bin");
        std::filesystem::create_directories(prefix / "share" / "veldrune");
        if (c.beside) writeText(prefix / "bin" / "veldrune.typ", ROW_BESIDE);
        if (c.shared) writeText(prefix.path() / "share" / "veldrune" / "veldrune.typ", ROW_PREFIX);
        // No file is created at this path. The run only reports it as its own place, and both
        // searched folders follow from it.
        pc.setProgramPath(prefix.path() / "bin" / "veldrune");
        ToolResult result = pc.run("2 c");
        EXPECT_EQ(result.status, 0) << result.console;
        EXPECT_NE(result.console.find(std::string("Flash Type : ") + c.chip), std::string::npos) << result.console;
    }
}

TEST(TypeFilePlace, AMissingFileIsNamedInBothPlaces) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    TempDir prefix;
    std::filesystem::create_directories(prefix / "bin");
    // A folder of that name is no type file.
    std::filesystem::create_directories(prefix.path() / "share" / "veldrune" / "veldrune.typ");
    pc.setProgramPath(prefix.path() / "bin" / "veldrune");
    ToolResult result = pc.run("2 c");
    EXPECT_EQ(result.status, 241);
    // Both full paths must appear in this order, the program's folder first, directly followed by
    // the error line.
    const std::string line = "\nveldrune.typ is neither at " + (prefix.path() / "bin" / "veldrune.typ").string() +
                             " nor at " + (prefix.path() / "share" / "veldrune" / "veldrune.typ").string() +
                             "\nERR:file veldrune.typ is not exist!\n";
    EXPECT_NE(result.console.find(line), std::string::npos) << result.console;
    EXPECT_FALSE(pc.machine().drive(2)->inDebugMode());
}

TEST(TypeFilePlace, HelpNeedsNoTypeFileWhereverItStands) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    // No type file is written and no program path is set here, so status 0 shows that help does
    // not depend on the search.
    for (const char* line : {"--help", "2 r --help"}) {
        ToolResult help = pc.run(line);
        EXPECT_EQ(help.status, 0) << line;
        EXPECT_NE(help.console.find("Ex1: VELDRUNE"), std::string::npos) << help.console;
    }
    // "--help" is never taken for a file name.
    EXPECT_FALSE(std::filesystem::exists(pc.path("--help")));
    EXPECT_FALSE(pc.machine().drive(2)->inDebugMode());
}

}  // namespace
}  // namespace veldrune::testing

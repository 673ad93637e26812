// Rows of the flash-type file that the tool cannot work with safely.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

// Each row carries the ID pair bf b7, which the next test's file gives to SST39SF040, the
// simulated chip, so the lookup lands on the row under test. The rows differ in what is unusable:
// a size of ffffffff, a sector size of 0, and 10000 as the page size of a WRT_ATMEL row.
TEST(FlashTypeRows, ARowWithSizesTheToolCannotUseFailsTheIdentification) {
    for (const char* row : {"bf b7 WRT_JEDEC ffffffff 1000 HUGE\n", "bf b7 WRT_JEDEC 80000 0 NOSECTORS\n",
                            "bf b7 WRT_ATMEL 80000 10000 NOPAGES\n"}) {
        SCOPED_TRACE(row);
        SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
        pc.fillFlash(0x80000, 4);
        // The type file goes into a folder of its own, and setProgramPath points the tool there,
        // so these rows are the ones it looks up.
        TempDir programDir;
        writeText(programDir / "veldrune.typ", std::string("0 1 SERIAL 80000 1000 SST25VF040\n") + row);
        pc.setProgramPath(programDir / "veldrune");
        ToolResult result = pc.run("2 r x.hex");
        EXPECT_EQ(result.status, 243);
        EXPECT_NE(result.console.find("\nERR:fail to identify the flash type!\n"), std::string::npos)
            << result.console;
        EXPECT_FALSE(std::filesystem::exists(pc.path("x.hex")));
        // A failed identification must still take the drive out of debug mode.
        EXPECT_FALSE(pc.machine().drive(2)->inDebugMode());
    }
}

// A parallel chip's row with another write algorithm than WRT_ATMEL or
// WRT_JEDEC would be taken for a serial flash, whose reads never end: refused
// when the row is read, before any command touches the flash.
TEST(FlashTypeRows, AParallelRowWithAnUnknownAlgorithmIsRefused) {
    struct Case {
        const char* name;
        const char* word;
        const char* line;
    };
    // A different command per case, R, W and C, shows that the refusal does not depend on what was
    // asked.
    const Case cases[] = {{"typo", "WRT_JEDEK", "2 r x.hex"},
                          {"lower case", "wrt_jedec", "2 w fw.hex"},
                          {"serial word", "SERIAL", "2 c"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
        const std::vector<uint8_t> before = pc.fillFlash(0x80000, 4);
        writeText(pc.path("fw.hex"), encodeHexImage(patternBytes(0x10000, 5)));
        TempDir programDir;
        // The bad row stands between two well-formed ones, so one wrong word is enough to refuse
        // the file.
        writeText(programDir / "veldrune.typ", std::string("0 1 SERIAL 80000 1000 SST25VF040\nbf b7 ") + c.word +
                                                   " 80000 1000 SST39SF040\nff ff WRT_JEDEC 80000 10000 UNKNOWN\n");
        pc.setProgramPath(programDir / "veldrune");
        ToolResult result = pc.run(c.line);
        EXPECT_EQ(result.status, 241);
        const std::string tail = std::string("\nveldrune.typ: the row bf b7 SST39SF040 names the write algorithm ") +
                                 c.word + ", which is neither WRT_ATMEL nor WRT_JEDEC\n\nERR:file veldrune.typ is not exist!\n";
        // Without this check a console shorter than the tail would wrap the unsigned subtraction
        // below, and substr would throw.
        ASSERT_GE(result.console.size(), tail.size()) << result.console;
        EXPECT_EQ(result.console.substr(result.console.size() - tail.size()), tail) << result.console;
        EXPECT_FALSE(std::filesystem::exists(pc.path("x.hex")));
        EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), before));
        EXPECT_FALSE(pc.machine().drive(2)->inDebugMode());
    }
}

TEST(FlashTypeRows, ACrLfFileReadsLikeAnLfFile) {
    // A row padded to 98 characters before its line end.
    std::string row = "bf b7 WRT_JEDEC 80000 1000 PADDEDROW";
    // The text is 36 characters, so 62 spaces are added; with its line end the row takes 99
    // characters for LF and 100 for CR LF.
    row += std::string(98 - row.size(), ' ');
    for (const char* end : {"\n", "\r\n"}) {
        SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
        TempDir programDir;
        writeText(programDir / "veldrune.typ", "0 1 SERIAL 80000 1000 SST25VF040" + std::string(end) + row + end);
        pc.setProgramPath(programDir / "veldrune");
        ToolResult result = pc.run("2 c");
        EXPECT_EQ(result.status, 0) << result.console;
        // PADDEDROW stands only in this row, so finding it shows that the padded row was read and
        // matched.
        EXPECT_NE(result.console.find("Flash Type : PADDEDROW"), std::string::npos) << result.console;
    }
}

}  // namespace
}  // namespace veldrune::testing

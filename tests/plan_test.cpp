// The plan W and E print before their backup, and /DRYRUN, which stops
// after it: the flash, the folder and the state folder are as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

constexpr uint32_t FLASH_SIZE = 0x80000;
// FLASH_SIZE / BANK is 8, which is why the whole-chip plan names banks 0-7.
constexpr uint32_t BANK = 0x10000;

// Lists names only, without descending into subfolders, so a file rewritten under its old name
// does not show here. A folder that cannot be opened gives an empty set instead of an exception.
std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) names.insert(entry.path().filename());
    return names;
}

struct PlanCase {
    std::string name;
    std::string line;
    // Compared byte for byte, so <date> and <time> stand literally in the printed plan.
    std::string plan;  // the lines after the "Flash Type" line
    // A row that names another chip must give its size too: the ICE row's 0x20000 is the 128 KB in
    // its plan.
    std::string chip = "SST39SF040";
    uint32_t size = FLASH_SIZE;
};

const std::vector<PlanCase>& planCases() {
    // Built on the first call, so the table is ready whenever the suite's registration below asks
    // for its size. In the second row, two banks from bank 2 give 20000-3FFFF, and 1000 bytes from
    // 2F000 end at 2FFFF.
    static const std::vector<PlanCase> table = {
        {"WholeImageWithoutOpc", "2 w /DRYRUN new.bin",
         "Plan: SST39SF040, 512 KB\n"
         "  erase: the whole chip\n"
         "  write: banks 0-7 from new.bin\n"
         "  OPC area: not kept: the image replaces the drive's calibration (/O keeps it)\n"
         "  backup: the whole flash to backup-SST39SF040-<date>-<time>.bin, first\n"
         "  time: about 55 s on a typical drive\n"},
        {"TwoBanksFromBank2KeepingTheOpcArea", "2 w /DRYRUN /A2 /O 2F000 1000 two.hex",
         "Plan: SST39SF040, 512 KB\n"
         "  erase: 20000-3FFFF\n"
         "  write: banks 2-3 from two.hex\n"
         "  OPC area: 2F000-2FFFF kept (saved to pwrcur.bin first)\n"
         "  backup: the whole flash to backup-SST39SF040-<date>-<time>.bin, first\n"
         "  time: about 18 s on a typical drive\n"},
        {"EraseOfOneBank", "2 e /DRYRUN /A5 x",
         "Plan: SST39SF040, 512 KB\n"
         "  erase: 50000-5FFFF\n"
         "  backup: the whole flash to backup-SST39SF040-<date>-<time>.bin, first\n"
         "  time: about 5 s on a typical drive\n"},
        {"IceWriteOfBothBanks", "2 sw /DRYRUN /M two.hex",
         "Plan: ICE28LF010, 128 KB\n"
         "  erase: the whole chip\n"
         "  write: banks 0-1 from two.hex\n"
         "  backup: the whole flash to backup-ICE28LF010-<date>-<time>.bin, first\n"
         "  time: about 15 s on a typical drive\n",
         "ICE28LF010", 0x20000},
    };
    return table;
}

class DryRun : public ::testing::TestWithParam<size_t> {};

TEST_P(DryRun, ShowsThePlanAndChangesNothing) {
    const PlanCase& c = planCases()[GetParam()];
    SimulatedPc pc(oneDrive(2, "ide", c.chip));
    // The flash and the two images use different pattern numbers (4, 5 and 6), so that a write
    // would show in the comparison below.
    const std::vector<uint8_t> flash = pc.fillFlash(c.size, 4);
    writeBytes(pc.path("new.bin"), patternBytes(FLASH_SIZE, 5));
    writeText(pc.path("two.hex"), encodeHexImage(patternBytes(2 * BANK, 6)));
    pc.run("2 c");  // the machine's own files made
    // Taken after the input files and the C run, so that an extra name can only come from the dry
    // run.
    const std::set<std::string> before = namesIn(pc.path(""));

    const ToolResult result = pc.run(c.line);
    EXPECT_EQ(result.status, 0) << result.console;
    // One unbroken string: a line printed between the plan and the closing message fails the test.
    EXPECT_NE(result.console.find("\nFlash Type : " + c.chip + "\n" + c.plan +
                                  "Dry run (/DRYRUN): nothing was erased, written or saved.\n"),
              std::string::npos)
        << result.console;
    // The search is case-sensitive: the plan's own "backup:" and "erase:" lines do not match.
    EXPECT_EQ(result.console.find("Backup"), std::string::npos) << result.console;
    EXPECT_EQ(result.console.find("Erasing"), std::string::npos) << result.console;
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), flash));
    EXPECT_EQ(before, namesIn(pc.path(""))) << "a file was made";
    EXPECT_EQ(pc.journals(), "");
    EXPECT_FALSE(pc.machine().drive(2)->inDebugMode());
}

std::string planCaseName(const ::testing::TestParamInfo<size_t>& info) { return planCases()[info.param].name; }

// The range excludes its end: four rows give indexes 0 to 3.
INSTANTIATE_TEST_SUITE_P(Lines, DryRun, ::testing::Range<size_t>(0, planCases().size()), planCaseName);

// Without /DRYRUN the same plan comes before the backup, and the run goes on.
TEST(Plan, ComesBeforeTheBackupOfAWrite) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    pc.fillFlash(FLASH_SIZE, 4);
    const std::vector<uint8_t> image = patternBytes(FLASH_SIZE, 5);
    writeBytes(pc.path("new.bin"), image);
    const ToolResult result = pc.run("2 w new.bin");
    ASSERT_EQ(result.status, 0) << result.console;
    const size_t plan = result.console.find("\nPlan: SST39SF040, 512 KB\n  erase: the whole chip\n");
    // Stops before the date and time, which differ from run to run.
    const size_t backup = result.console.find("Backup of the flash: backup-SST39SF040-");
    ASSERT_NE(plan, std::string::npos) << result.console;
    // npos is the largest size_t, so without this check a missing backup line would pass the order
    // comparison.
    ASSERT_NE(backup, std::string::npos) << result.console;
    EXPECT_LT(plan, backup);
    // The image is as large as the chip and /O is not given, so no old byte is kept.
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), image));
}

}  // namespace
}  // namespace veldrune::testing

// /U where the controller cannot push a page: the SATA way has no auto page
// write and is refused before the flash is touched; a controller that never
// asks for the page fails the run, and whatever it left, the banks not named
// hold what they held.
#include <gtest/gtest.h>

#include "sim/flash_part.h"
#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t BANK = 0x10000;

struct AutoPageCase {
    const char* name;
    const char* chip;
    const char* dialect;
    const char* faults;
    const char* line;  // the image is t.hex, two banks
    int status;
    uint32_t firstNamed;  // the banks the run may change
    uint32_t namedCount;
    const char* says;
};

class AutoPageWhereTheControllerCannot : public ::testing::TestWithParam<AutoPageCase> {};

TEST_P(AutoPageWhereTheControllerCannot, LeavesTheBanksNotNamedAsTheyWere) {
    const AutoPageCase& c = GetParam();
    const sim::ChipModel* model = sim::findChipModel(c.chip);
    ASSERT_NE(model, nullptr);
    SimulatedPc pc(oneDrive(2, c.dialect, c.chip, std::string("[drive.faults]\n") + c.faults));
    const Bytes before = pc.fillFlash(model->size, 41);
    writeText(pc.path("t.hex"), encodeHexImage(patternBytes(2 * BANK, 3)));

    const ToolResult result = pc.run(c.line);
    EXPECT_EQ(result.status, c.status) << result.console;
    EXPECT_NE(result.console.find(c.says), std::string::npos) << result.console;
    EXPECT_EQ(result.console.find("Finished!"), std::string::npos) << result.console;
    const Bytes flash = pc.bytes("flash.bin");
    for (uint32_t bank = 0; bank < model->size / BANK; ++bank) {
        if (bank >= c.firstNamed && bank < c.firstNamed + c.namedCount) continue;
        SCOPED_TRACE("bank " + std::to_string(bank));
        EXPECT_TRUE(sameBytes(slice(flash, bank * BANK, (bank + 1) * BANK), slice(before, bank * BANK, (bank + 1) * BANK)));
    }
}

const char* const REFUSED = "has no auto page write: /U cannot be used. Run without /U.";
// Said once, with no restart: a reset sequence would be taken as page loads.
const char* const NO_REQUEST = "\nthe controller does not take the auto page write: run without /U\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, AutoPageWhereTheControllerCannot,
    ::testing::Values(
        AutoPageCase{"W29C040_SataWriteRefused", "W29C040", "sata", "", "2 w /U /SATA /A2 /M t.hex", 4, 0, 0,
                     REFUSED},
        AutoPageCase{"W29C040_SataEraseRefused", "W29C040", "sata", "", "2 e /U /SATA /A2 x", 4, 0, 0, REFUSED},
        AutoPageCase{"W29C040_NoDataRequestWrite", "W29C040", "ide", "no_drq = true\n", "2 w /U /A2 /M t.hex", 247,
                     2, 2, NO_REQUEST},
        AutoPageCase{"W29C040_NoDataRequestErase", "W29C040", "ide", "no_drq = true\n", "2 e /U /A2 x", 247, 2, 1,
                     NO_REQUEST},
        AutoPageCase{"W29C020_NoDataRequestWrite", "W29C020", "ide", "no_drq = true\n", "2 w /U /A1 /M t.hex", 247,
                     1, 2, NO_REQUEST},
        AutoPageCase{"AT29C010A_NoDataRequestErase", "AT29C010A", "ide", "no_drq = true\n", "2 e /U /A1 x", 247, 1,
                     1, NO_REQUEST},
        AutoPageCase{"AT29C010A_SataWriteRefused", "AT29C010A", "sata", "", "2 w /U /SATA /M t.hex", 4, 0, 0,
                     REFUSED}),
    [](const auto& info) { return std::string(info.param.name); });

// After a /U run that the controller refused, a W without /U finishes the job:
// the image in the named banks, every other bank as before.
TEST(AutoPageWhereTheControllerCannot, AWriteWithoutItThenLeavesOnlyTheImageChanged) {
    SimulatedPc pc(oneDrive(2, "ide", "W29C040", "[drive.faults]\nno_drq = true\n"));
    Bytes expected = pc.fillFlash(0x80000, 41);
    const Bytes image = patternBytes(2 * BANK, 3);
    writeText(pc.path("t.hex"), encodeHexImage(image));
    const ToolResult refused = pc.run("2 w /U /A2 /M t.hex");
    ASSERT_EQ(refused.status, 247) << refused.console;
    // The advice of the run and of its journal leave /U out.
    EXPECT_NE(refused.console.find("Write it again with: veldrune 2 w /A2 /M t.hex"), std::string::npos) << refused.console;
    EXPECT_EQ(refused.console.find("www fail"), std::string::npos) << refused.console;

    ToolResult result = pc.run("2 v /A2 /M t.hex");
    const std::string finishing = finishingCommand(result.console);
    EXPECT_EQ(finishing, "2 w /A2 /M t.hex") << result.console;
    result = pc.run(finishing);
    EXPECT_EQ(result.status, 0) << result.console;
    std::copy(image.begin(), image.end(), expected.begin() + 2 * BANK);
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), expected));
}

}  // namespace
}  // namespace veldrune::testing

// A part whose erase unit is wider than its flash-type row says: the erase of
// a named bank takes its neighbour too. The run reads the banks it did not
// name back and ends 245 naming the one that no longer holds what the backup
// holds, never 0.
#include <gtest/gtest.h>

#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t BANK = 0x10000;
constexpr uint32_t SIZE = 0x80000;

struct WideSectorCase {
    const char* name;
    const char* line;  // b.hex holds one bank
    uint32_t namedBank;
    const char* says;
};

class WideEraseUnit : public ::testing::TestWithParam<WideSectorCase> {};

TEST_P(WideEraseUnit, EndsWithTheBankNotNamedThatChanged) {
    const WideSectorCase& c = GetParam();
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040", "[drive.chip]\nsector_size = 0x20000\n"));
    const Bytes before = pc.fillFlash(SIZE, 23);
    writeText(pc.path("b.hex"), encodeHexImage(patternBytes(BANK, 8)));

    const ToolResult result = pc.run(c.line);
    EXPECT_EQ(result.status, 245) << result.console;
    EXPECT_NE(result.console.find(c.says), std::string::npos) << result.console;
    EXPECT_EQ(result.console.find("Finished!"), std::string::npos) << result.console;
    // The banks the wide erase could not reach are as they were.
    const Bytes flash = pc.bytes("flash.bin");
    const uint32_t pairStart = (c.namedBank & ~1u) * BANK;
    EXPECT_TRUE(sameBytes(slice(flash, 0, pairStart), slice(before, 0, pairStart)));
    EXPECT_TRUE(sameBytes(slice(flash, pairStart + 2 * BANK, SIZE), slice(before, pairStart + 2 * BANK, SIZE)));
}

INSTANTIATE_TEST_SUITE_P(
    SstWith128KSectors, WideEraseUnit,
    ::testing::Values(WideSectorCase{"WriteOfBank3", "2 w /A3 b.hex", 3, "\nbank 2 differs from the backup at 20000"},
                      WideSectorCase{"EraseOfBank3", "2 e /A3 x", 3, "\nbank 2 differs from the backup at 20000"}),
    [](const auto& info) { return std::string(info.param.name); });

// The erase of bank 3 takes bank 2, written and read back before it: the run
// reads the written banks once more after the last and ends 245 naming it.
TEST(WideEraseUnit, AWrittenBankTakenByALaterEraseEndsTheRunNamingIt) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040", "[drive.chip]\nsector_size = 0x20000\n"));
    const Bytes before = pc.fillFlash(SIZE, 23);
    const Bytes image = patternBytes(2 * BANK, 8);
    writeText(pc.path("tail.hex"), encodeHexImage(image));

    const ToolResult result = pc.run("2 w /A2 /M tail.hex");
    EXPECT_EQ(result.status, 245) << result.console;
    EXPECT_NE(result.console.find("\nbank 2 differs from the image at 20000"), std::string::npos) << result.console;
    EXPECT_EQ(result.console.find("bank 3 differs"), std::string::npos) << result.console;
    EXPECT_EQ(result.console.find("Finished!"), std::string::npos) << result.console;
    const Bytes flash = pc.bytes("flash.bin");
    EXPECT_TRUE(sameBytes(slice(flash, 0, 2 * BANK), slice(before, 0, 2 * BANK)));
    EXPECT_TRUE(sameBytes(slice(flash, 3 * BANK, 4 * BANK), slice(image, BANK, 2 * BANK)));
    EXPECT_TRUE(sameBytes(slice(flash, 4 * BANK, SIZE), slice(before, 4 * BANK, SIZE)));
}

}  // namespace
}  // namespace veldrune::testing

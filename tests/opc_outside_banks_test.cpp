// W /O ... /F where no bank written holds the OPC area (a two-bank image, the
// area in the last bank) and the erase did not take the whole chip: the area
// saved in pwrcur.bin is written where it is and read back, or the run says
// why it cannot be, and never ends 0 over an area that is not there.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/flash_part.h"
#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t BANK = 0x10000;
constexpr uint32_t SIZE = 0x80000;
constexpr uint32_t OPC = 0x7F000;
constexpr uint32_t OPC_LENGTH = 0x800;

struct OpcCase {
    const char* name;
    const char* chip;
    const char* banks;  // "" or "/A0 "
    int status;         // of the W with /F
    const char* says;
};

class OpcAreaOutsideTheBanks : public ::testing::TestWithParam<OpcCase> {};

TEST_P(OpcAreaOutsideTheBanks, IsWrittenWhereItIsOrTheRunSaysWhyNot) {
    const OpcCase& c = GetParam();
    SimulatedPc pc(oneDrive(2, "ide", c.chip));
    const Bytes original = pc.fillFlash(SIZE, 17);
    const Bytes image = patternBytes(2 * BANK, 5);
    writeText(pc.path("img.hex"), encodeHexImage(image));
    const std::string opc = std::string("/O 7F000 800 ");

    const ToolResult saved = pc.run("2 w " + std::string(c.banks) + opc + "img.hex");
    ASSERT_EQ(saved.status, 0) << saved.console;
    const Bytes area = slice(original, OPC, OPC + OPC_LENGTH);
    ASSERT_EQ(pc.bytes("pwrcur.bin"), area);
    ASSERT_EQ(pc.run("2 e").status, 0);

    const ToolResult result = pc.run("2 w " + std::string(c.banks) + opc + "/F img.hex");
    EXPECT_EQ(result.status, c.status) << result.console;
    EXPECT_NE(result.console.find(c.says), std::string::npos) << result.console;
    Bytes expected(SIZE, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin());
    if (c.status == 0) {
        std::copy(area.begin(), area.end(), expected.begin() + OPC);
        uint16_t sum = 0;
        for (uint8_t b : area) sum = static_cast<uint16_t>(sum + b);
        char line[32];
        std::snprintf(line, sizeof line, "OPCSum %4X", sum);
        EXPECT_NE(result.console.find(line), std::string::npos) << result.console;
    } else {
        EXPECT_EQ(result.console.find("Finished!"), std::string::npos) << result.console;
        // The images are in: the run says so, and advises no line that fails the same way.
        EXPECT_EQ(result.console.find("partly written"), std::string::npos) << result.console;
        EXPECT_EQ(result.console.find("Write it again with"), std::string::npos) << result.console;
    }
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), expected));
}

INSTANTIATE_TEST_SUITE_P(
    Chips, OpcAreaOutsideTheBanks,
    ::testing::Values(OpcCase{"PageWrite_W29C040", "W29C040", "", 0, "\nOPC area 7F000-7F7FF written\n"},
                      OpcCase{"JedecWithBanks_SST39SF040", "SST39SF040", "/A0 ", 0, "\nOPC area 7F000-7F7FF written\n"},
                      OpcCase{"Serial_SST25VF040", "SST25VF040", "", 245,
                              "The OPC area 7F000-7F7FF is not in the flash: no bank written holds it, and SST25VF040 "
                              "cannot write it without erasing bytes outside it."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veldrune::testing

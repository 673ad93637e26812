// Intel-HEX images that other tools write (extended address records instead
// of the drive's bank-end records) through the whole tool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

using Bytes = std::vector<uint8_t>;

bool haveProgram(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

struct MakerCase {
    const char* name;
    const char* program;
    const char* command;  // makes fw.hex from fw.bin in the current folder
    const char* chip;
};

void PrintTo(const MakerCase& c, std::ostream* out) { *out << c.name; }

class HexFromOtherTools : public ::testing::TestWithParam<MakerCase> {};

// W of the hex image leaves the flash as W of the binary it was made from.
TEST_P(HexFromOtherTools, WriteTheSameFlashAsTheBinary) {
    const MakerCase& c = GetParam();
    if (!haveProgram(c.program)) GTEST_SKIP() << c.program << " is not installed (scripts/install-deps.sh)";
    const sim::ChipModel* model = sim::findChipModel(c.chip);
    ASSERT_NE(model, nullptr);
    SimulatedPc pc(oneDrive(1, "ide", c.chip));
    Bytes image = patternBytes(model->size, 7);
    std::fill_n(image.begin() + 0x23000, 0x3000, uint8_t{0xFF});  // a hole the tools may leave out
    writeBytes(pc.path("fw.bin"), image);
    const std::string make = "cd " + pc.path("").string() + " && " + c.command;
    ASSERT_EQ(std::system(make.c_str()), 0) << make;

    pc.fillFlash(model->size, 3);
    ToolResult binary = pc.run("1 w fw.bin");
    ASSERT_EQ(binary.status, 0) << binary.console;
    const Bytes byBinary = pc.bytes("flash.bin");
    ASSERT_TRUE(sameBytes(byBinary, image));

    pc.fillFlash(model->size, 3);
    ToolResult hex = pc.run("1 w fw.hex");
    ASSERT_EQ(hex.status, 0) << hex.console;
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), byBinary));
}

INSTANTIATE_TEST_SUITE_P(
    Images, HexFromOtherTools,
    ::testing::Values(
        MakerCase{"objcopy_512K", "objcopy", "objcopy -I binary -O ihex fw.bin fw.hex", "SST39SF040"},
        MakerCase{"objcopy_1M", "objcopy", "objcopy -I binary -O ihex fw.bin fw.hex", "SST39VF080"},
        MakerCase{"srec_cat_512K", "srec_cat", "srec_cat fw.bin -Binary -o fw.hex -Intel", "SST39SF040"},
        MakerCase{"srec_cat_1M", "srec_cat", "srec_cat fw.bin -Binary -o fw.hex -Intel", "SST39VF080"}),
    [](const ::testing::TestParamInfo<MakerCase>& info) { return std::string(info.param.name); });

// An image that marks its banks both ways is refused before the erase, with
// a line that says why.
TEST(StandardHex, BankEndAndAddressRecordsInOneImageAreRefusedBeforeTheErase) {
    SimulatedPc pc(oneDrive(1, "ide", "SST39SF040"));
    const Bytes before = pc.fillFlash(0x80000, 5);
    writeText(pc.path("mixed.hex"), ":0100000011EE\r\n:00000155AA\r\n:020000040002F8\r\n:0100000022DD\r\n"
                                    ":00000001FF\r\n");
    ToolResult result = pc.run("1 w mixed.hex");
    EXPECT_EQ(result.status, 249) << result.console;
    EXPECT_NE(result.console.find("\nThe hex image mixes bank-end records (55) with extended address records (02, "
                                  "04); use one or the other.\nERR:input file format mismatched!\n"),
              std::string::npos)
        << result.console;
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), before)) << "nothing was erased";
}

}  // namespace
}  // namespace veldrune::testing

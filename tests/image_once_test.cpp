// The images of W, SW, UW and V are read once, before the drive is touched:
// what happens to the files afterwards does not reach the flash, V refuses
// what W refuses, and the readers refuse what they cannot take whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>

#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t BANK = 0x10000;
constexpr uint32_t FLASH = 0x80000;  // SST39SF040

// The tail of the console from its "ERR:" line's line before on.
std::string tail(const std::string& console, size_t size) {
    return console.substr(console.size() - std::min(size, console.size()));
}

// Files changed between the check of the images and the erase (at the first
// port access after the backup): the flash gets the images as they were read.
TEST(ImageReadOnce, FilesChangedAfterTheCheckDoNotReachTheFlash) {
    struct Case {
        const char* name;
        const char* line;
        const char* changed;
        std::function<void(const std::filesystem::path&)> change;
    };
    const Case cases[] = {
        {"a numbered binary removed", "2 w /M2 fw.bin", "fw1.bin",
         [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
        {"a numbered binary cut short", "2 w /M2 fw.bin", "fw1.bin",
         [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 100); }},
        {"a merged hex image damaged", "2 w /M fw.hex", "fw.hex",
         [](const std::filesystem::path& p) { writeText(p, ":0400000012\r\n"); }},
        {"a merged hex image removed", "2 w /M fw.hex", "fw.hex",
         [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
        pc.fillFlash(FLASH, 4);
        const Bytes image = patternBytes(2 * BANK, 5);
        writeBytes(pc.path("fw0.bin"), slice(image, 0, BANK));
        writeBytes(pc.path("fw1.bin"), slice(image, BANK, 2 * BANK));
        writeText(pc.path("fw.hex"), encodeHexImage(image));
        const std::filesystem::path changed = pc.path(c.changed);
        const std::string before = readText(changed);
        pc.during({"Backup of the flash", 0, [&c, changed](sim::Machine&) { c.change(changed); }});
        ToolResult result = pc.run(c.line);
        ASSERT_EQ(result.status, 0) << result.console;
        EXPECT_TRUE(!std::filesystem::exists(changed) || readText(changed) != before) << "changed during the run";
        Bytes expected = image;
        expected.resize(FLASH, 0xFF);
        EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), expected));
        EXPECT_NE(result.console.find(finished(sum16(image, 0, image.size()), 0)), std::string::npos)
            << result.console;
    }
}

// A hex image of one data record at address, given by an extended linear
// address record.
std::string linearRecordImage(uint32_t address) {
    char text[80];
    const uint8_t upper = static_cast<uint8_t>(address >> 24), high = static_cast<uint8_t>(address >> 16);
    std::snprintf(text, sizeof text, ":02000004%02X%02X%02X\r\n", upper, high,
                  static_cast<uint8_t>(-(2 + 4 + upper + high)));
    const uint8_t a = static_cast<uint8_t>(address >> 8), b = static_cast<uint8_t>(address);
    char data[40];
    std::snprintf(data, sizeof data, ":01%02X%02X0055%02X\r\n", a, b, static_cast<uint8_t>(-(1 + a + b + 0x55)));
    return std::string(text) + data + ":00000001FF\r\n";
}

struct AgreementCase {
    const char* name;
    std::string options;
    std::function<void(SimulatedPc&)> files;
    std::string names;
    int status;  // of W, and of V on a flash that holds the image (0) or not
};

void PrintTo(const AgreementCase& c, std::ostream* out) { *out << c.name; }

class VerifyAgreesWithWrite : public ::testing::TestWithParam<AgreementCase> {};

// V refuses exactly the images that W refuses, with the same status, and
// neither changes the flash then; the images W takes, V finds written.
TEST_P(VerifyAgreesWithWrite, SameStatusForEveryImage) {
    const AgreementCase& c = GetParam();
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    writeBytes(pc.path("flash.bin"), Bytes(FLASH, 0xFF));
    c.files(pc);
    ToolResult verify = pc.run("2 v " + c.options + c.names);
    ToolResult write = pc.run("2 w " + c.options + c.names);
    EXPECT_EQ(write.status, c.status) << write.console;
    if (c.status != 0) {
        EXPECT_EQ(verify.status, c.status) << verify.console;
        EXPECT_EQ(verify.console.find("Bank0"), std::string::npos) << verify.console;
        EXPECT_EQ(write.console.find("Erasing"), std::string::npos) << write.console;
        EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), Bytes(FLASH, 0xFF)));
    } else {
        ToolResult again = pc.run("2 v " + c.options + c.names);
        EXPECT_EQ(again.status, 0) << again.console;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, VerifyAgreesWithWrite,
    ::testing::Values(
        AgreementCase{"hex_with_its_only_data_at_16_MB_less_64_KB", "",
                      [](SimulatedPc& pc) { writeText(pc.path("lin_ff.hex"), linearRecordImage(0xFF0000)); },
                      "lin_ff.hex", 242},
        AgreementCase{"hex_of_100000_bank_end_records", "",
                      [](SimulatedPc& pc) {
                          std::string text;
                          for (int i = 0; i < 100000; ++i) text += ":00000155AA\r\n";
                          writeText(pc.path("many55.hex"), text + ":00000001FF\r\n");
                      },
                      "many55.hex", 242},
        AgreementCase{"binary_one_byte_past_the_flash", "/B ",
                      [](SimulatedPc& pc) { writeBytes(pc.path("ff_plus1.bin"), Bytes(FLASH + 1, 0x11)); },
                      "ff_plus1.bin", 242},
        AgreementCase{"listed_second_file_missing", "",
                      [](SimulatedPc& pc) { writeBytes(pc.path("fw0.bin"), patternBytes(BANK, 3)); },
                      "fw0.bin fw1.bin", 252},
        AgreementCase{"first_file_missing", "", [](SimulatedPc&) {}, "fw0.bin", 252},
        AgreementCase{"hex_record_without_its_colon", "",
                      [](SimulatedPc& pc) {
                          writeText(pc.path("fw.hex"), ":0100000011EE\r\n0100100022CD\r\n:00000001FF\r\n");
                      },
                      "fw.hex", 249},
        AgreementCase{"hex_of_linear_address_records_in_bank_7", "",
                      [](SimulatedPc& pc) { writeText(pc.path("lin_7.hex"), linearRecordImage(0x7FFF0)); },
                      "lin_7.hex", 0},
        AgreementCase{"two_listed_binaries", "",
                      [](SimulatedPc& pc) {
                          writeBytes(pc.path("fw0.bin"), patternBytes(BANK, 3));
                          writeBytes(pc.path("fw1.bin"), patternBytes(100, 4));
                      },
                      "fw0.bin fw1.bin", 0},
        AgreementCase{"binary_of_the_whole_flash", "/B ",
                      [](SimulatedPc& pc) { writeBytes(pc.path("whole.bin"), patternBytes(FLASH, 6)); },
                      "whole.bin", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A record that lost its ':' would leave a hole of erased bytes; it is a
// format error that names its line, before the drive is touched.
TEST(ImageReadOnce, AHexLineThatIsNoRecordIsRefusedWithItsNumber) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    const Bytes before = pc.fillFlash(FLASH, 4);
    std::string text = encodeHexImage(patternBytes(BANK, 7));
    const size_t third = text.find("\r\n:", text.find("\r\n:") + 1) + 2;
    text.erase(third, 1);
    writeText(pc.path("fw.hex"), text);
    ToolResult result = pc.run("2 w fw.hex");
    EXPECT_EQ(result.status, 249);
    const std::string expected =
        "\n\nline 3 of the hex image is no record: it does not start with ':'\nERR:input file format mismatched!\n";
    EXPECT_EQ(tail(result.console, expected.size()), expected) << result.console;
    EXPECT_EQ(result.console.find("Erasing"), std::string::npos);
    EXPECT_FALSE(pc.machine().drive(2)->inDebugMode());
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), before));
}

// A page-write chip's row whose page does not tile a 64 KB bank is refused
// like the other rows the tool cannot work with: the page would reach past
// the image's bank.
TEST(ImageReadOnce, APageWriteRowWhosePageDoesNotTileABankIsRefused) {
    for (const char* sector : {"8001", "ffff"}) {
        SCOPED_TRACE(sector);
        SimulatedPc pc(oneDrive(2, "ide", "SST39SF010A"));
        const Bytes before = pc.fillFlash(0x20000, 4);
        TempDir programDir;
        writeText(programDir / "veldrune.typ", std::string("0 1 SERIAL 80000 1000 SST25VF040\nbf b5 WRT_ATMEL 20000 ") +
                                                   sector + " X\nff ff WRT_JEDEC 80000 10000 UNKNOWN\n");
        pc.setProgramPath(programDir / "veldrune");
        writeBytes(pc.path("fw.bin"), patternBytes(2 * BANK, 8));
        ToolResult result = pc.run("2 w /B fw.bin");
        EXPECT_EQ(result.status, 243) << result.console;
        EXPECT_NE(result.console.find("\nERR:fail to identify the flash type!\n"), std::string::npos) << result.console;
        EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), before));
        EXPECT_FALSE(pc.machine().drive(2)->inDebugMode());
    }
}

// A DSP word holds 24 bits: a larger number would be cut to its low bytes.
TEST(ImageReadOnce, ADspWordAboveTwentyFourBitsIsRefusedWithItsLine) {
    for (const char* word : {"1000000", "FFFFFFFFFFFFFFFFFF", "0x123456789"}) {
        SCOPED_TRACE(word);
        SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
        const Bytes dsp = patternBytes(0x6000, 3);
        writeBytes(pc.path("dsp.bin"), dsp);
        writeText(pc.path("dump.txt"), std::string("123456\n\n") + word + "\n");
        ToolResult result = pc.run("2 dw dump.txt");
        EXPECT_EQ(result.status, 249);
        const std::string expected =
            "\nline 3 of the dump holds a word above ffffff, more than the DSP word holds\n\nERR:input file format mismatched!\n";
        EXPECT_EQ(tail(result.console, expected.size()), expected) << result.console;
        EXPECT_FALSE(pc.machine().drive(2)->inDebugMode());
        EXPECT_TRUE(sameBytes(pc.bytes("dsp.bin"), dsp));
    }
}

// "fail to open input file!" comes after a line that names the file and why.
TEST(ImageReadOnce, AnInputThatCannotBeOpenedIsNamedWithTheReason) {
    struct Case {
        const char* line;
        const char* named;
    };
    const Case cases[] = {
        {"2 w /M none.hex", "cannot open none.hex: No such file or directory"},
        {"2 v folder.hex", "cannot open folder.hex: it is a folder"},
        {"2 sw /M none.hex", "cannot open none.hex: No such file or directory"},
        {"2 dw none.txt", "cannot open none.txt: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
        std::filesystem::create_directory(pc.path("folder.hex"));
        ToolResult result = pc.run(c.line);
        EXPECT_EQ(result.status, 252);
        const std::string expected = std::string("\n") + c.named + "\nERR:fail to open input file!\n";
        EXPECT_EQ(tail(result.console, expected.size()), expected) << result.console;
    }
}

}  // namespace
}  // namespace veldrune::testing

// The check pass of W, SW and UW through the whole tool: images the flash
// cannot take whole are refused before anything is erased or sent, and a
// write that leaves erased banks behind says so before its closing line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <ostream>

#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

using Bytes = std::vector<uint8_t>;
// One flash bank, 64 KB. Sizes, start banks and expected bank counts below are in this unit, so
// 0x80000 bytes are 8 banks and 0x20000 are 2.
constexpr uint32_t BANK = 0x10000;

// Folder makes a directory under the image's name, so the name exists but cannot be read as an
// image.
enum class Kind { Hex, Binary, Folder };

struct ImageFile {
    std::string name;
    Kind kind;
    uint32_t bytes;  // image size (a hex image holds whole banks)
};

struct RefusalCase {
    const char* name;
    const char* chip;
    bool packet;  // the drive answers packets (UW)
    std::vector<ImageFile> files;
    // The command line as given to the tool, starting with the drive number, which must match the
    // 2 passed to oneDrive.
    std::string line;
    int status;
    std::string why;  // the line before the error line
};

// GoogleTest finds this by argument lookup and prints the case name when a test fails, instead of
// a byte dump of the struct.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

// The contents depend on size and seed alone, so a test can call patternBytes with the same pair
// to get back what was written. A Folder gets no contents.
void makeFile(SimulatedPc& pc, const ImageFile& f, uint32_t seed) {
    const Bytes bytes = patternBytes(f.bytes, seed);
    if (f.kind == Kind::Hex) writeText(pc.path(f.name), encodeHexImage(bytes));
    if (f.kind == Kind::Binary) writeBytes(pc.path(f.name), bytes);
    if (f.kind == Kind::Folder) std::filesystem::create_directory(pc.path(f.name));
}

// The wording must match the tool's console text exactly. The refusal test picks TOO_BIG for
// status 242 and this one for any other status, so a case with a third kind of error needs a
// further choice there.
const std::string MISSING = "fail to open input file!";
const std::string TOO_BIG = "flash size is smaller then the selected address!";

class ImageCheckRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Builds the PC, flash and files of one case, runs the command, then checks three things: the
// status, the exact end of the console, and that neither the flash nor the packet drive's DRAM has
// changed.
TEST_P(ImageCheckRefusal, NothingIsErasedOrSent) {
    const RefusalCase& c = GetParam();
    const std::string chip = c.chip;
    // Two banks for the ICE28LF010 and eight for any other chip name. A case with a chip of
    // another size needs its own branch, or the flash would be filled to the wrong length.
    const uint32_t size = chip == "ICE28LF010" ? 0x20000 : 0x80000;
    SimulatedPc pc(oneDrive(2, "ide", c.chip, c.packet ? "[drive.packet]\n" : ""));
    const Bytes before = pc.fillFlash(size, 3);
    uint32_t seed = 10;
    // The seed goes up before each file, so the first gets 11 and the second 12 and no two files
    // of a case share a seed.
    for (const ImageFile& f : c.files) makeFile(pc, f, ++seed);

    ToolResult result = pc.run(c.line);
    EXPECT_EQ(result.status, c.status) << result.console;
    // The line that says why, then the error line (a file missing from the
    // command line is found before the drive is touched: no blank line there).
    const std::string error = "ERR:" + (c.status == 242 ? TOO_BIG : MISSING) + "\n";
    // rfind with position 0 can match only at the start, so this is a prefix test. "\ncannot open
    // b.hex: ..." is followed by one line end before "ERR:", while "\nbank 2 expects ..." is
    // followed by two, which leaves a blank line.
    const bool early = c.why.rfind("\ncannot open ", 0) == 0;
    const std::string tail = c.why + (early ? "\n" : "\n\n") + error;
    EXPECT_GE(result.console.size(), tail.size());
    // The size check above does not stop the test, so min keeps the subtraction from wrapping
    // below zero. With a console of 10 characters and a tail of 60, substr starts at 0 and the
    // comparison fails with a readable message instead of throwing.
    EXPECT_EQ(result.console.substr(result.console.size() - std::min(tail.size(), result.console.size())), tail)
        << result.console;
    EXPECT_EQ(result.console.find("Erasing"), std::string::npos);
    EXPECT_EQ(result.console.find("process HOST to DRAM"), std::string::npos);
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), before));
    if (c.packet) {
        // The DRAM is expected to hold 0xFF throughout, so a single other byte shows that image
        // data reached the drive before the refusal.
        const Bytes& dram = pc.machine().drive(2)->packet().dram();
        EXPECT_TRUE(std::all_of(dram.begin(), dram.end(), [](uint8_t b) { return b == 0xFF; }));
    }
}

// The gap at fw2 matters: because fw3 exists, the tool must report bank 2 as missing and not take
// fw1 as the end of the set.
const std::vector<ImageFile> FW0_FW1_FW3 = {
    {"fw0.hex", Kind::Hex, BANK}, {"fw1.hex", Kind::Hex, BANK}, {"fw3.hex", Kind::Hex, BANK}};
const std::vector<ImageFile> BIN0_BIN1_BIN3 = {
    {"fw0.bin", Kind::Binary, BANK}, {"fw1.bin", Kind::Binary, BANK}, {"fw3.bin", Kind::Binary, BANK}};

// Names run from fw0.hex to fw(count-1).hex, one bank each. A count of 9 therefore ends with
// fw8.hex, the first file past an 8-bank flash and the one the refusal names.
std::vector<ImageFile> numberedHex(int count) {
    std::vector<ImageFile> files;
    for (int n = 0; n < count; ++n) files.push_back({"fw" + std::to_string(n) + ".hex", Kind::Hex, BANK});
    return files;
}

// The banks left are the chip's banks less the start bank: /A6 on 8 banks leaves 2, so a 4-bank
// image is refused. One byte too many counts as a bank: 0x80001 bytes need a ninth. The UW size
// cases expect a limit of 16 banks, although the flash set up here has 8. The case names become
// test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Commands, ImageCheckRefusal,
    ::testing::Values(
        // A bank that would stay erased under the banks of the image.
        RefusalCase{"W_count_given_second_file_missing", "SST39SF040", false, {{"fw0.hex", Kind::Hex, BANK}},
                    "2 w /M2 fw.hex", 252, "\ncannot open fw1.hex: No such file or directory"},
        RefusalCase{"W_count_given_second_file_a_folder", "SST39SF040", false,
                    {{"fw0.hex", Kind::Hex, BANK}, {"fw1.hex", Kind::Folder, 0}}, "2 w /M2 fw.hex", 252,
                    "\ncannot open fw1.hex: it is a folder"},
        RefusalCase{"W_numbered_middle_file_missing", "SST39SF040", false, FW0_FW1_FW3, "2 w fw.hex", 252,
                    "\nbank 2 expects the file fw2.hex: it is missing or no ordinary file"},
        RefusalCase{"W_listed_file_missing_from_bank_3", "SST39SF040", false, {{"a.hex", Kind::Hex, BANK}},
                    "2 w /A3 a.hex b.hex", 252, "\ncannot open b.hex: No such file or directory"},
        RefusalCase{"SW_listed_file_missing", "ICE28LF010", false, {{"a.hex", Kind::Hex, BANK}},
                    "2 sw /A0 a.hex b.hex", 252, "\ncannot open b.hex: No such file or directory"},
        RefusalCase{"UW_count_given_third_file_missing", "SST39SF040", true, BIN0_BIN1_BIN3, "2 uw /M4 fw.bin", 252,
                    "\ncannot open fw2.bin: No such file or directory"},
        RefusalCase{"UW_numbered_middle_file_missing", "SST39SF040", true, BIN0_BIN1_BIN3, "2 uw fw.bin", 252,
                    "\nbank 2 expects the file fw2.bin: it is missing or no ordinary file"},
        // More banks than the flash has from the start bank.
        RefusalCase{"W_binary_of_1_MB", "SST39SF040", false, {{"big.bin", Kind::Binary, 0x100000}},
                    "2 w big.bin", 242, "\nbig.bin goes past the 8 banks from bank 0"},
        RefusalCase{"W_binary_of_8_banks_and_1_byte", "SST39SF040", false, {{"big.bin", Kind::Binary, 0x80001}},
                    "2 w big.bin", 242, "\nbig.bin goes past the 8 banks from bank 0"},
        RefusalCase{"W_hex_of_9_banks", "SST39SF040", false, {{"big.hex", Kind::Hex, 9 * BANK}}, "2 w /M big.hex",
                    242, "\nbig.hex goes past the 8 banks from bank 0"},
        RefusalCase{"W_hex_of_4_banks_from_bank_6", "SST39SF040", false, {{"four.hex", Kind::Hex, 4 * BANK}},
                    "2 w /A6 /M four.hex", 242, "\nfour.hex goes past the 2 banks from bank 6"},
        RefusalCase{"W_binary_of_4_banks_from_bank_6", "SST39SF040", false, {{"four.bin", Kind::Binary, 4 * BANK}},
                    "2 w /A6 /M four.bin", 242, "\nfour.bin goes past the 2 banks from bank 6"},
        RefusalCase{"W_nine_numbered_files", "SST39SF040", false, numberedHex(9), "2 w fw.hex", 242,
                    "\nfw8.hex goes past the 8 banks from bank 0"},
        RefusalCase{"W_listed_file_past_the_flash", "SST39SF040", false,
                    {{"a.hex", Kind::Hex, BANK}, {"b.hex", Kind::Hex, BANK}}, "2 w /A7 a.hex b.hex", 242,
                    "\nb.hex goes past the 1 banks from bank 7"},
        RefusalCase{"SW_binary_of_256_KB", "ICE28LF010", false, {{"fw.bin", Kind::Binary, 0x40000}},
                    "2 sw /M /B fw.bin", 242, "\nfw.bin goes past the 2 banks from bank 0"},
        RefusalCase{"UW_binary_of_17_banks", "SST39SF040", true, {{"big.bin", Kind::Binary, 17 * BANK}},
                    "2 uw big.bin", 242, "\nbig.bin goes past the 16 banks from bank 0"},
        RefusalCase{"UW_hex_of_17_banks", "SST39SF040", true, {{"big.hex", Kind::Hex, 17 * BANK}}, "2 uw big.hex",
                    242, "\nbig.hex goes past the 16 banks from bank 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Banks past the image that a chip erase took are named before the closing
// line; the banks written are the image's.
TEST(ImageCheck, WriteNamesTheBanksItLeftErased) {
    struct Case {
        const char* name;
        std::vector<ImageFile> files;
        std::string line;
        // Banks the image takes, with a part bank counted whole: 100 KB is 102400 bytes, one bank
        // of 65536 and 36864 bytes of the next, so 2.
        uint32_t banks;
        std::string erased;  // the line before "Finished!", empty for none
    };
    const Case cases[] = {
        {"numbered files up to bank 1", numberedHex(2), "2 w fw.hex", 2, "\nbanks 2-7 left erased\n"},
        {"binary of 100 KB", {{"fw.bin", Kind::Binary, 100 * 1024}}, "2 w fw.bin", 2, "\nbanks 2-7 left erased\n"},
        {"seven banks", {{"fw.hex", Kind::Hex, 7 * BANK}}, "2 w /M fw.hex", 7, "\nbank 7 left erased\n"},
        {"the whole flash", numberedHex(8), "2 w fw.hex", 8, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
        pc.fillFlash(0x80000, 4);
        Bytes image;
        uint32_t seed = 20;
        for (const ImageFile& f : c.files) {
            makeFile(pc, f, ++seed);
            // Must come after makeFile, which raised the seed; the same seed then gives the bytes
            // just written to the file.
            const Bytes bytes = patternBytes(f.bytes, seed);
            image.insert(image.end(), bytes.begin(), bytes.end());
        }
        // Pads a part bank with the erased value: the 100 KB image grows from 102400 to 131072
        // bytes. The other images already end on a bank boundary and stay as they are.
        image.resize(c.banks * BANK, 0xFF);
        ToolResult result = pc.run(c.line);
        ASSERT_EQ(result.status, 0) << result.console;
        // The match starts at the four backspaces, so the text just before this position is where
        // the line about erased banks has to end.
        const size_t finished = result.console.find("\b\b\b\bFinished!");
        ASSERT_NE(finished, std::string::npos) << result.console;
        if (c.erased.empty()) {
            EXPECT_EQ(result.console.find("left erased"), std::string::npos) << result.console;
        } else {
            // Stops the test before the unsigned subtraction below could wrap.
            ASSERT_GE(finished, c.erased.size());
            EXPECT_EQ(result.console.substr(finished - c.erased.size(), c.erased.size()), c.erased) << result.console;
        }
        Bytes expected = image;
        // The flash held a pattern before the run, so 0xFF past the image shows that the chip
        // erase really took those banks.
        expected.resize(0x80000, 0xFF);
        EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), expected));
    }
}

// SW with one numbered file present erases and writes that bank alone: the
// other bank keeps what it held.
TEST(ImageCheck, SwWithOneNumberedFileLeavesTheOtherBankAlone) {
    // Only fw0.hex exists, so the missing fw1.hex is the end of the set here and no error, unlike
    // a gap with a later file behind it.
    SimulatedPc pc(oneDrive(2, "ide", "ICE28LF010"));
    const Bytes before = pc.fillFlash(0x20000, 5);
    const Bytes bank0 = patternBytes(BANK, 6);
    writeText(pc.path("fw0.hex"), encodeHexImage(bank0));
    ToolResult result = pc.run("2 sw fw.hex");
    ASSERT_EQ(result.status, 0) << result.console;
    Bytes expected = bank0;
    // The upper half comes from the contents before the run, so an erase of the whole chip would
    // fail the comparison.
    expected.insert(expected.end(), before.begin() + BANK, before.end());
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), expected));
    char closing[32];
    // The sum covers the written bank alone; the bank that was kept does not count.
    std::snprintf(closing, sizeof closing, "Finished!(%04X)\n", sum16(bank0, 0, bank0.size()));
    EXPECT_NE(result.console.find(closing), std::string::npos) << result.console;
    EXPECT_EQ(result.console.find("left erased"), std::string::npos);
}

// A binary backup of a flash that starts with ':' (0x3A) writes back.
TEST(ImageCheck, BinaryBackupStartingWithAColonIsRestored) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    Bytes flash = patternBytes(0x80000, 7);
    const std::string record = ":00000001FF\r\n";  // even a whole first record, where the line end is broken
    // Copies 12 of the record's 13 characters, up to the carriage return. The next line puts 'X'
    // at index 12 in place of the line feed, so the flash opens like a hex end record but is not
    // one.
    std::copy(record.begin(), record.end() - 1, flash.begin());
    flash[record.size() - 1] = 'X';
    writeBytes(pc.path("flash.bin"), flash);
    ToolResult read = pc.run("2 r /B backup.bin");
    ASSERT_EQ(read.status, 0) << read.console;
    ASSERT_TRUE(sameBytes(pc.bytes("backup.bin"), flash));

    // Overwrites the flash with another pattern, so the final comparison can pass only if the
    // write restored the backup.
    pc.fillFlash(0x80000, 8);
    ToolResult write = pc.run("2 w /B backup.bin");
    ASSERT_EQ(write.status, 0) << write.console;
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), flash));

    // A hex image given as binary is still refused before the erase.
    writeText(pc.path("hex.bin"), encodeHexImage(patternBytes(BANK, 9)));
    // The counterpart to the case above: this file is hex text from start to end, so /B does not
    // get it accepted. The flash must still hold the restored backup.
    ToolResult hex = pc.run("2 w /B hex.bin");
    EXPECT_EQ(hex.status, 249) << hex.console;
    EXPECT_EQ(hex.console.find("Erasing"), std::string::npos);
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), flash));
}

}  // namespace
}  // namespace veldrune::testing

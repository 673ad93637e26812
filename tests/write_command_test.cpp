// W through the whole tool: images in, the simulated flash, pwrcur.bin, the
// console and the port trace out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>

#include "sim/flash_part.h"
#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

using Bytes = std::vector<uint8_t>;
// Drives the write command end to end: a test builds a simulated PC, fills its flash with a known
// pattern, puts image files in its folder, runs a command line, then compares flash.bin, the
// console and sometimes pwrcur.bin or the port trace with values worked out from the same bytes.
// The flash and the images have to be in place before the run, because the machine is built from
// the folder when the run starts. Several runs on one SimulatedPc share that folder, so a later
// run meets the flash that the earlier one left.
constexpr uint32_t BANK = 0x10000;

// An image of whole banks with a hole in every bank (0x1000-0x17FF read 0xFF:
// hex images give no record for it).
Bytes imageBytes(uint32_t banks, uint32_t seed) {
    Bytes bytes = patternBytes(banks * BANK, seed);
    // For two banks the holes start at 0x1000 and 0x11000. The image is still 0x20000 bytes long,
    // and the holes count in its DataSum as 0xFF bytes.
    for (uint32_t bank = 0; bank < banks; ++bank)
        std::fill_n(bytes.begin() + bank * BANK + 0x1000, 0x800, uint8_t{0xFF});
    return bytes;
}

// imageBytes written as the hex image file name of the pc's folder.
Bytes hexImageFile(SimulatedPc& pc, const std::string& name, uint32_t banks, uint32_t seed) {
    Bytes image = imageBytes(banks, seed);
    writeText(pc.path(name), encodeHexImage(image));
    return image;
}

// The search resumes one character after each match, so overlapping matches count too; what must
// not be empty, or every position would count as a match.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// The flash as a chip erase leaves it outside the banks written, or as it
// was for the chips that are not erased here (page-write and serial parts).
Bytes expectedAround(const Bytes& before, const sim::ChipModel& model) {
    // Callers compare only the part outside the banks they wrote. What this returns for the
    // written banks themselves has no meaning.
    return model.kind == sim::ChipKind::Jedec ? Bytes(before.size(), 0xFF) : before;
}

// Both pointers are borrowed. The chip names point into the catalogue's own strings, so the
// catalogue has to stay in place for as long as the parameterized tests run.
struct ChipCase {
    const char* chip;
    const char* dialect;
};

// GoogleTest finds this through the namespace of ChipCase and uses it to show the parameter of a
// failed case; without it the report would show the raw bytes of the struct.
void PrintTo(const ChipCase& c, std::ostream* out) { *out << c.chip << " " << c.dialect; }

class WriteEveryChip : public ::testing::TestWithParam<ChipCase> {};

// A merged hex image and numbered binary files, two banks each.
TEST_P(WriteEveryChip, BanksWrittenEqualTheImages) {
    const ChipCase& c = GetParam();
    const sim::ChipModel* model = sim::findChipModel(c.chip);
    ASSERT_NE(model, nullptr);
    const bool sata = std::string(c.dialect) == "sata";
    SimulatedPc pc(oneDrive(1, c.dialect, c.chip));
    const Bytes before = pc.fillFlash(model->size, 4);
    std::string options = sata ? "/SATA " : "";
    if (std::string(c.chip) == "M25P40") options += "/ST ";

    // The two runs use images from different seeds, 21 and 22. The second run starts on the flash
    // left by the first, so equal images would let a numbered write that did nothing pass.
    const Bytes hex = hexImageFile(pc, "two.hex", 2, 21);
    ToolResult merged = pc.run("1 w " + options + "/M two.hex");
    ASSERT_EQ(merged.status, 0) << merged.console;
    Bytes flash = pc.bytes("flash.bin");
    EXPECT_TRUE(sameBytes(slice(flash, 0, 2 * BANK), hex));
    // Everything from 0x20000 up was named by no image. A Jedec part must read 0xFF there after
    // its chip erase, and the other kinds must still hold the filled pattern.
    Bytes around = expectedAround(before, *model);
    EXPECT_TRUE(sameBytes(slice(flash, 2 * BANK, flash.size()), slice(around, 2 * BANK, around.size())));
    EXPECT_NE(merged.console.find("Bank0 Ok!"), std::string::npos);
    EXPECT_NE(merged.console.find(finished(sum16(hex, 0, hex.size()), 0)), std::string::npos) << merged.console;
    EXPECT_FALSE(pc.machine().drive(1)->inDebugMode()) << "W releases the drive";

    const Bytes bin = imageBytes(2, 22);
    // The files on disk are FW0.BIN and FW1.BIN while the command names FW.BIN with /M2, so the
    // tool has to put the bank number before the extension itself.
    writeBytes(pc.path("FW0.BIN"), slice(bin, 0, BANK));
    writeBytes(pc.path("FW1.BIN"), slice(bin, BANK, 2 * BANK));
    ToolResult numbered = pc.run("1 w " + options + "/M2 FW.BIN");
    ASSERT_EQ(numbered.status, 0) << numbered.console;
    EXPECT_TRUE(sameBytes(slice(pc.bytes("flash.bin"), 0, 2 * BANK), bin));
    EXPECT_NE(numbered.console.find(finished(sum16(bin, 0, bin.size()), 0)), std::string::npos);
}

std::vector<ChipCase> everyChipBothDialects() {
    std::vector<ChipCase> cases;
    for (const sim::ChipModel& model : sim::chipCatalogue()) {
        // Ice entries get no case; each remaining entry gives one case per dialect.
        if (model.kind == sim::ChipKind::Ice) continue;
        cases.push_back({model.name.c_str(), "ide"});
        cases.push_back({model.name.c_str(), "sata"});
    }
    return cases;
}

// The last argument builds the test name, for example SST39SF040_ide. GoogleTest accepts only
// letters, digits and underscores there and wants each name once, so a catalogue name with another
// character needs converting here, and the dialect keeps the two cases of a chip apart.
INSTANTIATE_TEST_SUITE_P(Catalogue, WriteEveryChip, ::testing::ValuesIn(everyChipBothDialects()),
                         [](const auto& info) { return std::string(info.param.chip) + "_" + info.param.dialect; });

TEST(WriteCommand, ReadAfterWriteGivesTheImageAndTheSameDataSum) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF010A"));
    pc.fillFlash(0x20000, 5);
    const Bytes image = hexImageFile(pc, "fw.hex", 2, 30);
    // The order of the passes matters. The pass without /O puts the image into 0x1F000-0x1FFFF, so
    // the /O pass then preserves bytes that already equal the image. With /O first, the area would
    // keep the filled pattern and back.bin would differ from the image.
    for (const std::string opc : {"", "/O 1F000 1000 "}) {
        SCOPED_TRACE(opc);
        ToolResult write = pc.run("2 w " + opc + "/M fw.hex");
        ASSERT_EQ(write.status, 0) << write.console;
        ToolResult read = pc.run("2 r " + opc + "/B back.bin");
        ASSERT_EQ(read.status, 0) << read.console;
        EXPECT_TRUE(sameBytes(pc.bytes("back.bin"), image));
        const size_t at = read.console.find("Finished!");
        // Checked before the substr below, which throws when the position is npos. The text from
        // "Finished!" to the end of the read's console must then occur unchanged in the write's
        // console, which compares both sums at once.
        ASSERT_NE(at, std::string::npos);
        EXPECT_NE(write.console.find(read.console.substr(at)), std::string::npos)
            << "W: " << write.console.substr(write.console.find("Finished!")) << "R: " << read.console.substr(at);
    }
}

TEST(WriteCommand, OpcAreaIsSavedAndKept) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    const Bytes before = pc.fillFlash(0x80000, 6);
    const Bytes image = hexImageFile(pc, "fw.hex", 2, 31);
    ToolResult result = pc.run("2 w /O 1F000 1000 /M fw.hex");
    ASSERT_EQ(result.status, 0) << result.console;

    const Bytes oldArea = slice(before, 0x1F000, 0x20000);
    EXPECT_TRUE(sameBytes(pc.bytes("pwrcur.bin"), oldArea));
    // The flash must end up as the image with the old area laid over its last 4 KB,
    // 0x1F000-0x1FFFF.
    Bytes expected = image;
    std::copy(oldArea.begin(), oldArea.end(), expected.begin() + 0x1F000);
    EXPECT_TRUE(sameBytes(slice(pc.bytes("flash.bin"), 0, 2 * BANK), expected));
    // The image bytes hidden by the area do not count in the DataSum. The subtraction is done in
    // int and may go below zero; the cast wraps it back to 16 bits, so 0x0010 - 0x0020 gives
    // 0xFFF0, as a 16-bit running sum would.
    const uint16_t dataSum = static_cast<uint16_t>(sum16(image, 0, image.size()) - sum16(image, 0x1F000, 0x20000));
    EXPECT_NE(result.console.find(finished(dataSum, sum16(oldArea, 0, oldArea.size()))), std::string::npos)
        << result.console;
}

TEST(WriteCommand, OpcAreaFromPwrcurBin) {
    struct Case {
        const char* name;
        size_t fileLength;
        bool failLine;
    };
    const Case cases[] = {{"whole file", 0x1000, false}, {"short file", 100, true}, {"no file", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedPc pc(oneDrive(2, "sata", "Am29F040B"));
        const Bytes before = pc.fillFlash(0x80000, 7);
        const Bytes image = hexImageFile(pc, "fw.hex", 2, 32);
        const Bytes file = patternBytes(static_cast<uint32_t>(c.fileLength), 99);
        // A length of 0 stands for a missing file, not an empty one: nothing is written, and the
        // check on pwrcur.bin further down expects that it still does not exist after the run.
        if (c.fileLength > 0) writeBytes(pc.path("pwrcur.bin"), file);

        ToolResult result = pc.run("2 w /SATA /M /O 1F000 1000 /F fw.hex");
        ASSERT_EQ(result.status, 0) << result.console;
        EXPECT_EQ(result.console.find("Read OPC from file fail\n") != std::string::npos, c.failLine);
        // Bytes the file does not give keep what the flash held there.
        Bytes area = slice(before, 0x1F000, 0x20000);
        // With the short file, 100 bytes cover 0x1F000-0x1F063 and the old flash bytes remain from
        // 0x1F064 on. With no file the copy does nothing, so the whole area keeps its old content.
        // The OPCSum is expected over this mixed area, not over the file.
        std::copy(file.begin(), file.end(), area.begin());
        EXPECT_TRUE(sameBytes(slice(pc.bytes("flash.bin"), 0x1F000, 0x20000), area));
        EXPECT_TRUE(sameBytes(slice(pc.bytes("flash.bin"), 0, 0x1F000), slice(image, 0, 0x1F000)));
        EXPECT_EQ(std::filesystem::exists(pc.path("pwrcur.bin")), c.fileLength > 0) << "/F never writes the file";
        EXPECT_NE(result.console.find(finished(static_cast<uint16_t>(sum16(image, 0, image.size()) -
                                                                     sum16(image, 0x1F000, 0x20000)),
                                               sum16(area, 0, area.size()))),
                  std::string::npos)
            << result.console;
    }
}

TEST(WriteCommand, OpcAreaThatNoImageBankCoversIsNotLost) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    const Bytes before = pc.fillFlash(0x80000, 8);
    const Bytes image = hexImageFile(pc, "bank0.hex", 1, 33);

    // A chip erase takes the area; its saved bytes are written back.
    ToolResult chip = pc.run("2 w /O 1F000 1000 bank0.hex");
    ASSERT_EQ(chip.status, 0) << chip.console;
    // The chip erase leaves 0xFF everywhere, then bank 0 takes the image and 0x1F000-0x1FFFF takes
    // the saved bytes. As the area lies in bank 1 and the image has only bank 0, nothing is
    // subtracted from the DataSum.
    Bytes expected(0x80000, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin());
    std::copy(before.begin() + 0x1F000, before.begin() + 0x20000, expected.begin() + 0x1F000);
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), expected));
    EXPECT_NE(chip.console.find(finished(sum16(image, 0, image.size()), sum16(before, 0x1F000, 0x20000))),
              std::string::npos)
        << "bytes not laid over an image bank stay out of the DataSum\n"
        << chip.console;

    // Erased by sectors from bank 0: bank 1 is not touched at all.
    const Bytes again = pc.fillFlash(0x80000, 9);
    ToolResult sectors = pc.run("2 w /O 1F000 1000 /A0 bank0.hex");
    ASSERT_EQ(sectors.status, 0) << sectors.console;
    EXPECT_TRUE(sameBytes(slice(pc.bytes("flash.bin"), BANK, 0x80000), slice(again, BANK, 0x80000)));
}

TEST(WriteCommand, RefusedRunsLeaveTheChipUntouched) {
    struct Case {
        const char* name;
        std::string line;
        int status;
        std::string message;
    };
    // The address cases on this 0x80000 byte flash: 0x1FF00 + 0x200 ends at 0x20100, past the bank
    // end at 0x20000; 0x9F000 lies beyond the last byte; and bank 8 would start at 0x80000, as the
    // banks run from 0 to 7.
    const Case cases[] = {
        {"OPC area across a bank end", "2 w /O 1FF00 200 /M fw.hex", 242,
         "flash size is smaller then the selected address!"},
        {"OPC area beyond the flash", "2 w /O 9F000 1000 /M fw.hex", 242,
         "flash size is smaller then the selected address!"},
        {"start bank beyond the flash", "2 w /A8 fw.hex", 242, "flash size is smaller then the selected address!"},
        {"first file missing", "2 w /M none.hex", 252, "fail to open input file!"},
        {"bad record in the second bank", "2 w /M broken.hex", 249, "input file format mismatched!"},
        {"hex file without an end record", "2 w /M open.hex", 249, "input file format mismatched!"},
        {"empty binary image", "2 w /M /B empty.bin", 250, "fail to read input file!"},
        {"pwrcur.bin cannot be written", "2 w /O 1F000 1000 /M fw.hex", 251, "fail to write output file!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
        const Bytes before = pc.fillFlash(0x80000, 10);
        const std::string hex = encodeHexImage(imageBytes(2, 34));
        writeText(pc.path("fw.hex"), hex);
        std::string broken = hex;
        // The last ":20" starts the last 32-byte data record, which belongs to the second bank.
        // The colon, two length digits, four address digits and two type digits take offsets 0 to
        // 8, so offset 9 is the first data digit. The first bank stays valid, so the run is
        // refused before the erase only if the whole input is checked first.
        broken[broken.rfind(":20") + 9] ^= 1;  // a data digit of the last record: its checksum fails
        writeText(pc.path("broken.hex"), broken);
        // The end record is ":00000001FF" plus CR LF, 11 + 2 = 13 characters. Cutting them leaves
        // the data records whole.
        writeText(pc.path("open.hex"), hex.substr(0, hex.size() - 13));
        writeBytes(pc.path("empty.bin"), {});
        // A folder in the place of pwrcur.bin makes opening it for writing fail. It is also why
        // the check after the run asks for a regular file and not just for existence.
        if (c.status == 251) std::filesystem::create_directory(pc.path("pwrcur.bin"));

        ToolResult result = pc.run(c.line);
        EXPECT_EQ(result.status, c.status) << result.console;
        EXPECT_NE(result.console.find("\nERR:" + c.message + "\n"), std::string::npos) << result.console;
        EXPECT_EQ(result.console.find("Erasing"), std::string::npos) << result.console;
        EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), before));
        EXPECT_EQ(std::filesystem::is_regular_file(pc.path("pwrcur.bin")), false);
        EXPECT_TRUE(pc.machine().interruptsEnabled());
        EXPECT_FALSE(pc.machine().drive(2)->inDebugMode());
        if (c.status == 251) {
            EXPECT_NE(result.console.find("Save OPC to file fail\n"), std::string::npos);
        }
    }
}

// Machine file lines of a drive whose flash fails as given.
std::string withFaults(const std::string& faults) {
    // In TOML the keys after a [drive.faults] header belong to that table until the next header,
    // so faults must be complete key lines, and keys of the drive itself cannot follow them.
    return oneDrive(2, "ide", "SST39SF040", "[drive.faults]\n" + faults);
}

TEST(WriteCommand, FailedBlockRestartsTheWholeWrite) {
    // Eleven failures use up the first try of the block and its ten retries, the 10 expected on
    // the Retry Count line. The write then restarts from the erase and the block programs at once.
    // Address 0x10005 is in bank 1, so bank 0 is finished in both passes and its Ok line appears
    // twice.
    SimulatedPc pc(withFaults("program_fails = [ { address = 0x10005, times = 11 } ]\n"));
    pc.fillFlash(0x80000, 11);
    const Bytes image = hexImageFile(pc, "fw.hex", 2, 35);
    ToolResult result = pc.run("2 w /M /T fw.hex");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_EQ(count(result.console, "\nErasing.....00%"), 2u) << "one restart from the erase";
    EXPECT_EQ(count(result.console, "Bank0 Ok!"), 2u) << "the restart begins again at the first bank";
    EXPECT_TRUE(sameBytes(slice(pc.bytes("flash.bin"), 0, 2 * BANK), image));
    EXPECT_NE(result.console.find(finished(sum16(image, 0, image.size()), 0)), std::string::npos)
        << "the DataSum counts the last pass only";
    EXPECT_NE(result.console.find("\nRetry Count :\t\t\t\t10 "), std::string::npos) << result.console;
}

TEST(WriteCommand, TenRestartsThenTheRunEndsAndALaterRunWrites) {
    struct Case {
        const char* name;
        std::string faults;
        std::string options;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"block never programs", "program_fails = [ { address = 0x10005 } ]\n", "/M", 247, "fail to write flash!"},
        {"erase never takes", "erase_fails = \"always\"\n", "/A0 /M", 246, "fail to erase flash!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedPc pc(withFaults(c.faults));
        const Bytes before = pc.fillFlash(0x80000, 12);
        const Bytes image = hexImageFile(pc, "fw.hex", 2, 36);
        ToolResult failed = pc.run("2 w /O 3F000 1000 " + c.options + " fw.hex");
        EXPECT_EQ(failed.status, c.status) << failed.console;
        // The first pass and ten restarts make 11 erases, whether the block or the erase itself is
        // what fails.
        EXPECT_EQ(count(failed.console, "\nErasing.....00%"), 11u);
        EXPECT_NE(failed.console.find("\nERR:" + c.message + "\n"), std::string::npos) << failed.console;
        EXPECT_FALSE(pc.machine().drive(2)->inDebugMode());
        EXPECT_TRUE(pc.machine().interruptsEnabled());
        // The area at 0x3F000 is in bank 3, outside the two image banks. The file must hold the
        // bytes from before the run, even though the flash went through many erase attempts since.
        EXPECT_TRUE(sameBytes(pc.bytes("pwrcur.bin"), slice(before, 0x3F000, 0x40000)))
            << "the OPC area was on disk before the first erase";

        // Each run builds its machine from machine.toml, so replacing the file removes the faults
        // while flash.bin keeps what the failed run left.
        writeText(pc.path("machine.toml"), oneDrive(2, "ide", "SST39SF040"));
        ToolResult later = pc.run("2 w /M fw.hex");
        ASSERT_EQ(later.status, 0) << later.console;
        EXPECT_TRUE(sameBytes(slice(pc.bytes("flash.bin"), 0, 2 * BANK), image));
    }
}

TEST(WriteCommand, MergedImageFromAStartBankStaysInsideTheFlash) {
    struct Case {
        const char* name;
        std::string options;
        uint32_t startBank;
    };
    const Case cases[] = {
        {"four banks from bank 4, hex", "/A4 /M four.hex", 4},
        {"four banks from bank 4, binary", "/A4 /M /B four.img", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Erased by 4 KB sectors: every bank after the first is erased before it is written.
        SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
        const Bytes before = pc.fillFlash(0x80000, 13);
        const Bytes image = hexImageFile(pc, "four.hex", 4, 37);
        writeBytes(pc.path("four.img"), image);
        ToolResult result = pc.run("2 w " + c.options);
        ASSERT_EQ(result.status, 0) << result.console;
        // The flash has 0x80000 / 0x10000 = 8 banks, so from bank 4 there is room for min(4, 8 -
        // 4) = 4. A case with a later start bank would expect only the banks that fit.
        const uint32_t written = std::min<uint32_t>(4, 8 - c.startBank);
        const Bytes flash = pc.bytes("flash.bin");
        EXPECT_TRUE(sameBytes(slice(flash, 0, c.startBank * BANK), slice(before, 0, c.startBank * BANK)))
            << "banks below the start stay as they were";
        EXPECT_TRUE(sameBytes(slice(flash, c.startBank * BANK, (c.startBank + written) * BANK),
                              slice(image, 0, written * BANK)));
        for (uint32_t bank = c.startBank; bank < c.startBank + written; ++bank)
            EXPECT_NE(result.console.find("Bank" + std::to_string(bank) + " Ok!"), std::string::npos);
        EXPECT_EQ(result.console.find("Bank8 Ok!"), std::string::npos);
        // One erase heading per bank, four here, shows that the erase is done bank by bank and not
        // once for the whole range.
        EXPECT_EQ(count(result.console, "\nErasing.....00%"), written) << "each bank erased before it is written";
    }
}

TEST(WriteCommand, FileWithSeveralBanksKeepsTheBanksWrittenBeforeIt) {
    // /A without /M: each name is one file, yet the first holds two banks.
    // (A chip that erases only whole refuses /A: WholeChipEraseRefusesBanks.)
    for (const char* chip : {"SST39SF040"}) {  // erase by sectors
        SCOPED_TRACE(chip);
        const sim::ChipModel* model = sim::findChipModel(chip);
        SimulatedPc pc(oneDrive(2, "ide", chip));
        pc.fillFlash(model->size, 14);
        const Bytes a = hexImageFile(pc, "A.HEX", 2, 38);
        const Bytes b = hexImageFile(pc, "B.HEX", 1, 39);
        // A.HEX fills banks 0 and 1, so B.HEX has to start at bank 2, address 0x20000. Counting
        // one bank per file would put it at 0x10000, over the second half of A.HEX.
        ToolResult result = pc.run("2 w /A0 A.HEX B.HEX");
        ASSERT_EQ(result.status, 0) << result.console;
        const Bytes flash = pc.bytes("flash.bin");
        EXPECT_TRUE(sameBytes(slice(flash, 0, 2 * BANK), a));
        EXPECT_TRUE(sameBytes(slice(flash, 2 * BANK, 3 * BANK), b));
    }
}

TEST(WriteCommand, EraseAndProgrammingRunWithInterruptsOffThenTheUsbStep) {
    const NoBackup noBackup;  // the test pins what comes before the erase
    // One bank erased by sectors keeps the blank check and the verify short
    // enough for the trace to be kept whole.
    SimulatedPc pc("trace_limit = 4000000\n" + oneDrive(2, "ide", "SST39SF010A") +
                   "[[usb]]\ndevice = 0x24C4\nio_base = 0xD001\ninterrupt_enable = 0x000F\n");
    pc.fillFlash(0x20000, 16);
    Bytes image(BANK, 0xFF);  // few bytes to program keeps the trace short
    // Steps of 0x1001 give 16 bytes, from offset 0 with value 0x00 to offset 0xF00F with value
    // 0x0F. The rest of the bank stays 0xFF.
    for (uint32_t i = 0; i < BANK; i += 0x1001) image[i] = static_cast<uint8_t>(i);
    writeText(pc.path("sparse.hex"), encodeHexImage(image));
    ToolResult result = pc.run("2 w /A0 /O 1F000 100 sparse.hex");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_TRUE(sameBytes(slice(pc.bytes("flash.bin"), 0, BANK), image));

    const std::vector<sim::TraceEntry>& trace = pc.machine().trace().entries();
    // A trace that dropped entries could miss an access with interrupts on, and the order checks
    // below would prove nothing.
    ASSERT_EQ(pc.machine().trace().dropped(), 0u);
    const uint16_t dataByte = 0x1F3;
    auto firstOff = std::find_if(trace.begin(), trace.end(), [](const auto& e) { return e.interruptsOff; });
    // The search runs backwards, so base() of the result is the position just after the last entry
    // with interrupts off. The range from firstOff to it must hold no entry with interrupts on, or
    // they were switched on in between.
    auto lastOff = std::find_if(trace.rbegin(), trace.rend(), [](const auto& e) { return e.interruptsOff; });
    ASSERT_NE(firstOff, trace.end());
    EXPECT_TRUE(std::all_of(firstOff, lastOff.base(), [](const auto& e) { return e.interruptsOff; }))
        << "one stretch";
    // Every flash byte written after identification (the OPC read, the erase
    // and the programming) lies inside it.
    auto eraseSetup = std::find_if(trace.begin(), trace.end(),
                                   [&](const auto& e) { return e.out && e.port == dataByte && e.value == 0x80; });
    // 0x80 is the setup byte of the JEDEC erase command, so its first write to the data port marks
    // where the erase begins.
    ASSERT_NE(eraseSetup, trace.end());
    EXPECT_GE(eraseSetup, firstOff);
    // Then interrupts on, and the USB controller quieted.
    auto usb = std::find_if(trace.begin(), trace.end(), [](const auto& e) { return e.out && e.port == 0xD004; });
    ASSERT_NE(usb, trace.end());
    EXPECT_GE(usb, lastOff.base());
    // Looks backwards from the entry before the USB write for the last byte sent to the data port.
    // For a reverse iterator, base() - 1 is the entry found, and it must lie before the end of the
    // stretch with interrupts off.
    auto lastWrite = std::find_if(std::make_reverse_iterator(usb), trace.rend(),
                                  [&](const auto& e) { return e.out && e.port == dataByte; });
    EXPECT_LT(lastWrite.base() - 1, lastOff.base());
    EXPECT_TRUE(usb->word);
    EXPECT_EQ(usb->value, 0);
    EXPECT_FALSE(usb->interruptsOff);
    EXPECT_TRUE(pc.machine().interruptsEnabled());
    // One switch off and one switch on. More would mean that interrupts came back during the run,
    // even if no port access fell in that gap.
    EXPECT_EQ(pc.machine().interruptTransitions(), 2u);
}

TEST(WriteCommand, TimingStartsAfterTheOpcSaveAndBeforeTheErase) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF010A"));
    pc.fillFlash(0x20000, 17);
    hexImageFile(pc, "fw.hex", 1, 41);
    ToolResult result = pc.run("2 w /T /O 1F000 100 fw.hex");
    ASSERT_EQ(result.status, 0) << result.console;
    const size_t start = result.console.find("START Date and Time:\t\t\t");
    ASSERT_NE(start, std::string::npos);
    // The console is compared by position, as text printed earlier stands earlier: the start time
    // before the first erase, the end time after the closing line.
    EXPECT_LT(start, result.console.find("\nErasing"));
    EXPECT_LT(result.console.find("Finished!"), result.console.find("ENDDING Date and Time:\t\t\t"));
}

TEST(WriteCommand, W29c040WithOnlyItsHighBootBlockLockedIsUnlockedAndWritten) {
    SimulatedPc pc(oneDrive(1, "ide", "W29C040", "[drive.chip]\nhigh_boot_block_locked = true\n"));
    pc.fillFlash(0x80000, 18);
    const Bytes top = hexImageFile(pc, "top.hex", 1, 42);
    // /A7 starts at 7 * 0x10000 = 0x70000, so the written bank contains the 0x7C000 that the
    // console line names. The final compare covers the whole bank and so includes the locked
    // block.
    ToolResult result = pc.run("1 w /C /A7 top.hex");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_NE(result.console.find("0x7C000 : ff\n"), std::string::npos) << result.console;
    EXPECT_TRUE(sameBytes(slice(pc.bytes("flash.bin"), 7 * BANK, 8 * BANK), top));
}

// A locked boot block takes no write: the failed run says /C unlocks it and
// gives the line with /C, which then writes the bank; no other bank changes.
TEST(WriteCommand, W29c040WithItsBootBlocksLockedIsAdvisedToUnlockThem) {
    SimulatedPc pc(oneDrive(1, "ide", "W29C040", "[drive.chip]\nboot_blocks_locked = true\n"));
    const Bytes before = pc.fillFlash(0x80000, 18);
    const Bytes low = hexImageFile(pc, "low.hex", 1, 43);
    const ToolResult failed = pc.run("1 w /A0 low.hex");
    EXPECT_NE(failed.status, 0) << failed.console;
    EXPECT_NE(failed.console.find("The boot block of W29C040 at 00000 may be locked, and a locked block takes no "
                                  "write: /C unlocks it.\n"),
              std::string::npos)
        << failed.console;
    // The advised command is the failed one with /C put directly after w, and it is run below in
    // just that form.
    const std::string again = "Write it again with: veldrune 1 w /C /A0 low.hex";
    EXPECT_NE(failed.console.find(again), std::string::npos) << failed.console;
    EXPECT_TRUE(sameBytes(slice(pc.bytes("flash.bin"), BANK, 0x80000), slice(before, BANK, 0x80000)));

    const ToolResult written = pc.run("1 w /C /A0 low.hex");
    ASSERT_EQ(written.status, 0) << written.console;
    // The second run starts on the flash left by the failed one, yet the whole chip must equal the
    // original pattern with only bank 0 replaced, so neither run may disturb another bank.
    Bytes expected = before;
    std::copy(low.begin(), low.end(), expected.begin());
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), expected));
}

}  // namespace
}  // namespace veldrune::testing

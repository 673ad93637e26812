// R and C through the whole tool: images out, compared with the simulated flash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>

#include "sim/flash_part.h"
#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

struct ChipCase {
    const char* chip;
    const char* dialect;
    const char* option;  // "" or "/ST"
};

class ReadEveryWay : public ::testing::TestWithParam<ChipCase> {};

// Hex and binary, one merged file, from bank 0 and from a later bank.
TEST_P(ReadEveryWay, ImagesHoldTheFlashBytes) {
    const ChipCase& c = GetParam();
    const sim::ChipModel* model = sim::findChipModel(c.chip);
    ASSERT_NE(model, nullptr);
    SimulatedPc pc(oneDrive(3, c.dialect, c.chip));
    std::vector<uint8_t> flash = pc.fillFlash(model->size, 3);
    // A drive given by number is spoken to IDE-style unless /SATA says otherwise.
    const std::string option = std::string(c.option) + (std::string(c.dialect) == "sata" ? " /SATA" : "");

    ToolResult hex = pc.run("3 r " + option + " all.hex");
    ASSERT_EQ(hex.status, 0) << hex.console;
    EXPECT_TRUE(sameBytes(decodeHexImage(pc.text("all.hex")), flash));
    EXPECT_NE(hex.console.find(finished(sum16(flash, 0, flash.size()), 0)), std::string::npos) << hex.console;

    ToolResult bin = pc.run("3 r " + option + " /B all.img");
    ASSERT_EQ(bin.status, 0) << bin.console;
    EXPECT_TRUE(sameBytes(pc.bytes("all.img"), flash));

    uint32_t lastBank = model->size / 0x10000 - 1;
    ToolResult tail = pc.run("3 r " + option + " /A" + std::to_string(lastBank) + " tail.hex");
    ASSERT_EQ(tail.status, 0) << tail.console;
    EXPECT_TRUE(sameBytes(decodeHexImage(pc.text("tail.hex")), slice(flash, lastBank * 0x10000, model->size)));
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), flash)) << "reading leaves the flash as it was";
}

INSTANTIATE_TEST_SUITE_P(Chips, ReadEveryWay,
                         ::testing::Values(ChipCase{"SST39SF040", "ide", ""}, ChipCase{"SST39SF040", "sata", ""},
                                           ChipCase{"MBM29LV800BA", "ide", ""}, ChipCase{"Am29F040B", "sata", ""},
                                           ChipCase{"SST25VF040", "ide", ""}, ChipCase{"M25P40", "sata", "/ST"}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(ReadCommand, FilesOfOneBankEachAreClippedToTheFlash) {
    SimulatedPc pc(oneDrive(2, "ide", "ICE28LF010"));
    std::vector<uint8_t> flash = pc.fillFlash(0x20000, 5);
    // SR keeps one bank per file; from bank 1 only bank 1 remains for three names.
    ToolResult result = pc.run("2 sr /A1 A.BIN B.BIN C.BIN");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_TRUE(sameBytes(pc.bytes("A.BIN"), slice(flash, 0x10000, 0x20000)));
    EXPECT_FALSE(std::filesystem::exists(pc.path("B.BIN")));
    EXPECT_FALSE(std::filesystem::exists(pc.path("C.BIN")));

    // Numbered names: FW0.HEX and FW1.HEX, one bank each; the percentage runs once over both.
    ToolResult hex = pc.run("2 sr FW.HEX");
    ASSERT_EQ(hex.status, 0) << hex.console;
    for (int bank = 0; bank < 2; ++bank) {
        std::string text = pc.text("FW" + std::to_string(bank) + ".HEX");
        EXPECT_EQ(text.find(":00000155AA"), std::string::npos) << "one bank per file";
        EXPECT_TRUE(sameBytes(decodeHexImage(text), slice(flash, bank * 0x10000, (bank + 1) * 0x10000))) << bank;
    }
    EXPECT_FALSE(std::filesystem::exists(pc.path("FW2.HEX")));
    EXPECT_NE(hex.console.find("\b\b\b50%\b\b\b50%"), std::string::npos);
}

TEST(ReadCommand, ReadMergesNumberedNamesIntoTheFirstFile) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    std::vector<uint8_t> flash = pc.fillFlash(0x80000, 5);
    ToolResult result = pc.run("2 r /M3 FW.BIN");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_TRUE(sameBytes(pc.bytes("FW0.BIN"), flash));
    EXPECT_FALSE(std::filesystem::exists(pc.path("FW1.BIN")));
}

TEST(ReadCommand, MergedHexImageHasBankEndRecordsAndRestartsTheProgressPerBank) {
    SimulatedPc pc(oneDrive(2, "sata", "MX29F022B"));
    std::vector<uint8_t> flash = pc.fillFlash(0x40000, 6);
    ToolResult result = pc.run("2 r /SATA /M x.hex");
    ASSERT_EQ(result.status, 0) << result.console;
    std::string text = pc.text("x.hex");
    size_t bankEnds = 0;
    for (size_t pos = 0; (pos = text.find(":00000155AA\r\n", pos)) != std::string::npos; ++pos) ++bankEnds;
    EXPECT_EQ(bankEnds, 3u);
    EXPECT_EQ(text.substr(text.size() - 13), ":00000001FF\r\n");
    size_t restarts = 0;
    for (size_t pos = 0; (pos = result.console.find("\rReading.....00% \b", pos)) != std::string::npos; ++pos)
        ++restarts;
    EXPECT_EQ(restarts, 3u);
    EXPECT_NE(result.console.find("\nReading.....00%\b\b\b00%"), std::string::npos);
}

TEST(ReadCommand, OpcAreaSumIsKeptApartFromTheDataSum) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF010A"));
    std::vector<uint8_t> flash = pc.fillFlash(0x20000, 9);
    ToolResult result = pc.run("2 r /O 1F000 1000 /B x.bin");
    ASSERT_EQ(result.status, 0) << result.console;
    uint16_t opc = sum16(flash, 0x1F000, 0x20000);
    uint16_t all = sum16(flash, 0, flash.size());
    EXPECT_NE(result.console.find(finished(static_cast<uint16_t>(all - opc), opc)), std::string::npos)
        << result.console;
    EXPECT_TRUE(sameBytes(pc.bytes("x.bin"), flash)) << "the image gets the OPC area too";

    // A read that starts inside the area sums the area's bytes that it reads.
    ToolResult inside = pc.run("2 r /O 0F800 1000 /A1 /B y.bin");
    ASSERT_EQ(inside.status, 0) << inside.console;
    uint16_t opcInside = sum16(flash, 0x10000, 0x10800);
    EXPECT_NE(inside.console.find(finished(static_cast<uint16_t>(sum16(flash, 0x10000, 0x20000) - opcInside),
                                           opcInside)),
              std::string::npos)
        << inside.console;
}

TEST(ReadCommand, SingleBankHexImageLoadsInObjcopy) {
    if (std::system("objcopy --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "objcopy not installed";
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    std::vector<uint8_t> flash = pc.fillFlash(0x80000, 10);
    // From the last bank, R gives a single-bank image: data records and an end record.
    ASSERT_EQ(pc.run("2 r /A7 bank7.hex").status, 0);
    ASSERT_EQ(std::system("objcopy -I ihex -O binary bank7.hex bank7.raw"), 0);
    EXPECT_TRUE(sameBytes(pc.bytes("bank7.raw"), slice(flash, 0x70000, 0x80000)));
}

// C on every catalogue chip: the ID report and the chip's name, and no file.
TEST(CheckCommand, NamesEveryCatalogueChip) {
    for (const sim::ChipModel& model : sim::chipCatalogue()) {
        if (model.kind == sim::ChipKind::Ice) continue;  // never identified
        SimulatedPc pc(oneDrive(2, "ide", model.name));
        ToolResult result = pc.run("2 c");
        EXPECT_EQ(result.status, 0) << model.name << "\n" << result.console;
        // The drive cannot tell the two serial flashes apart; C takes no /ST.
        std::string name = model.kind == sim::ChipKind::Serial ? "SST25VF040" : model.name;
        EXPECT_NE(result.console.find("\nFlash Type : " + name + "\n"), std::string::npos) << result.console;
        EXPECT_EQ(result.console.find("Reading"), std::string::npos);
        if (model.kind != sim::ChipKind::Serial) {
            char report[64];
            std::snprintf(report, sizeof report, "\nManuId : %x ", model.continuation ? 0x1C : model.manufacturer);
            EXPECT_NE(result.console.find(report), std::string::npos) << result.console;
        }
        EXPECT_FALSE(pc.machine().drive(2)->inDebugMode()) << "C releases the drive";
        EXPECT_NE(result.console.find("\n>>> Please REBOOT your PC !\n"), std::string::npos);
    }
}

TEST(ReadCommand, FailuresEndWithTheirCodes) {
    struct Case {
        std::string machine;
        std::string line;
        int status;
        std::string message;
    };
    std::string unknownChip =
        "[[drive]]\nposition = 2\ndialect = \"ide\"\nflash_image = \"flash.bin\"\n"
        "[drive.chip]\nmanufacturer = 0x12\ndevice = 0x34\nsize = 0x80000\n";
    const Case cases[] = {
        // An empty position beside the drive: refused before any debug-mode command.
        {oneDrive(2, "ide", "SST39SF040"), "4 r x.hex", 4, ""},
        {oneDrive(2, "ide", "SST39SF040"), "2 r /A8 x.hex", 242, "flash size is smaller then the selected address!"},
        {oneDrive(2, "ide", "SST39SF040"), "2 r nodir/x.hex", 253, "fail to open output file!"},
        {oneDrive(2, "ide", "SST39SF040"), "2 r /dev/full", 251, "fail to write output file!"},
        {oneDrive(2, "ide", "SST39SF040"), "2 r /B /dev/full", 251, "fail to write output file!"},
        {unknownChip, "2 c", 243, "fail to identify the flash type!"},
        // The drive speaks the other dialect: it never reads as a known chip.
        {oneDrive(2, "sata", "SST39SF040"), "2 r x.hex", 243, "fail to identify the flash type!"},
    };
    for (const Case& c : cases) {
        SimulatedPc pc(c.machine);
        ToolResult result = pc.run(c.line);
        EXPECT_EQ(result.status, c.status) << c.line << "\n" << result.console;
        if (!c.message.empty()) {
            EXPECT_NE(result.console.find("\nERR:" + c.message + "\n"), std::string::npos) << result.console;
        } else {
            EXPECT_NE(result.console.find("is no packet device"), std::string::npos) << result.console;
        }
        EXPECT_FALSE(pc.machine().drive(2)->inDebugMode()) << "a fatal error releases the drive: " << c.line;
    }
}

TEST(ReadCommand, MissingFlashTypeFileEndsWithStatus241) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    // The file is looked for beside the program, never in the current folder.
    writeText(pc.path("veldrune.typ"), "bf b7 WRT_JEDEC 80000 1000 HERE\n");
    TempDir elsewhere;
    pc.setProgramPath(elsewhere.path() / "veldrune");
    ToolResult result = pc.run("2 c");
    EXPECT_EQ(result.status, 241);
    EXPECT_NE(result.console.find("\nERR:file veldrune.typ is not exist!\n"), std::string::npos);
}

TEST(ReadCommand, EscDuringAWaitThatNeverEndsIsAUserBreak) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040", "never_ready = true\n") + "[keyboard]\nkeys = [ { at_ms = 500, key = 65 }, { at_ms = 600, key = 27 } ]\n");
    ToolResult result = pc.run("2 r x.hex");
    EXPECT_EQ(result.status, 240);
    EXPECT_NE(result.console.find("Status = 50, should be 70\nERR:user break\n"), std::string::npos) << result.console;
    EXPECT_GE(pc.machine().nowNs(), 600'000'000u) << "the other key was dropped and the wait went on";
    EXPECT_FALSE(pc.machine().drive(2)->inDebugMode());
}

// A drive that hangs is not silent: after a few seconds one line says that
// Esc stops the run (said once), and Esc does.
TEST(ReadCommand, AWaitThatNeverEndsSaysThatEscStopsIt) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040", "never_ready = true\n") +
                   "[keyboard]\nkeys = [ { at_ms = 8000, key = 27 } ]\n");
    ToolResult result = pc.run("2 r x.hex");
    EXPECT_EQ(result.status, 240);
    const std::string hint = "\nThe drive does not answer (waiting for status 70): Esc stops the run\n";
    EXPECT_NE(result.console.find(hint + "Status = 50, should be 70\nERR:user break\n"), std::string::npos)
        << result.console;
    EXPECT_EQ(result.console.find(hint), result.console.rfind(hint)) << "said once";
    EXPECT_FALSE(pc.machine().drive(2)->inDebugMode());
}

TEST(ReadCommand, AReadThatFailsLeavesTheEarlierFileOfThatNameAsItWas) {
    // A drive that never gets ready (the wrong drive, a read broken off):
    // nothing was read, the earlier backup keeps its bytes, no file is left over.
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040", "never_ready = true\n") +
                   "[keyboard]\nkeys = [ { at_ms = 600, key = 27 } ]\n");
    const std::vector<uint8_t> backup = patternBytes(0x80000, 3);
    writeBytes(pc.path("backup.bin"), backup);
    ToolResult result = pc.run("2 r /B backup.bin");
    EXPECT_EQ(result.status, 240) << result.console;
    EXPECT_TRUE(sameBytes(pc.bytes("backup.bin"), backup));
    EXPECT_EQ(result.console.find("kept in"), std::string::npos) << result.console;
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(pc.path("")))
        files += entry.path().filename().string().rfind("backup.bin", 0) == 0;
    EXPECT_EQ(files, 1u) << "no work file left beside it";

    // A read that succeeds replaces it.
    SimulatedPc good(oneDrive(2, "ide", "SST39SF040"));
    const std::vector<uint8_t> flash = good.fillFlash(0x80000, 4);
    writeBytes(good.path("backup.bin"), backup);
    ASSERT_EQ(good.run("2 r /B backup.bin").status, 0);
    EXPECT_TRUE(sameBytes(good.bytes("backup.bin"), flash));
}

}  // namespace
}  // namespace veldrune::testing

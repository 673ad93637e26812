// The flash holds what the tool says: W, E and SW against chips and drives
// whose faults the programming modes' own checks do not see. A run that ends
// 0 leaves the image in the flash; any other end says what the flash holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "sim/flash_part.h"
#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t BANK = 0x10000;

// A pattern with every fourth byte 0xFF: the byte-program modes skip those
// bytes, so only a read-back of the whole bank notices cells left programmed.
Bytes sparseImage(uint32_t banks, uint32_t seed) {
    Bytes bytes = patternBytes(banks * BANK, seed);
    for (size_t i = 0; i < bytes.size(); i += 4) bytes[i] = 0xFF;
    return bytes;
}

// The flash before the run: a pattern whose bytes are never 0xFF, with byte 0
// 0xFF so that a chip erase that did nothing still shows bit 7 there.
Bytes oldFlash(SimulatedPc& pc, uint32_t size) {
    Bytes flash = patternBytes(size, 77);
    for (uint8_t& b : flash) b = b == 0xFF ? 0x00 : b;
    flash[0] = 0xFF;
    writeBytes(pc.path("flash.bin"), flash);
    return flash;
}

const std::string STAY_ON = " Do not switch the drive off or restart it before a write succeeds.";

struct FaultCase {
    const char* name;
    const char* chip;
    const char* faults;
    const char* line;  // the command line; the image is fw.hex (hex) or fw.bin
    uint32_t banks;
    int status;
    const char* says;  // a text the console must hold
    const char* again = nullptr;  // the line to write again, when not the same
};

class WriteFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(WriteFault, EndsWithTheImageInTheFlashOrSaysWhatItHolds) {
    const FaultCase& c = GetParam();
    const sim::ChipModel* model = sim::findChipModel(c.chip);
    ASSERT_NE(model, nullptr);
    SimulatedPc pc(oneDrive(2, "ide", c.chip, std::string("[drive.faults]\n") + c.faults));
    oldFlash(pc, model->size);
    const Bytes image = sparseImage(c.banks, 5);
    writeText(pc.path("fw.hex"), encodeHexImage(image));
    writeBytes(pc.path("fw.bin"), image);

    ToolResult result = pc.run(c.line);
    EXPECT_EQ(result.status, c.status) << result.console;
    EXPECT_NE(result.console.find(c.says), std::string::npos) << result.console;
    const Bytes flash = pc.bytes("flash.bin");
    if (result.status == 0) {
        EXPECT_TRUE(sameBytes(slice(flash, 0, image.size()), image));
    } else {
        EXPECT_FALSE(sameBytes(slice(flash, 0, image.size()), image)) << "the fault is real";
        EXPECT_NE(result.console.find(STAY_ON + " Write it again with: veldrune " + (c.again ? c.again : c.line) + "\n"),
                  std::string::npos)
            << result.console;
        EXPECT_EQ(result.console.find("Finished!"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriteFault,
    ::testing::Values(
        // The chip erase reports done but left every byte but byte 0 as it was.
        FaultCase{"ChipEraseThatNeverTakes", "SST39SF010A", "erase_fails = \"always\"\n", "2 w /M fw.hex", 2, 246,
                  "\nERR:fail to erase flash!\nThe flash is erased or partly erased at 00000-1FFFF."},
        FaultCase{"ChipEraseThatTakesTheSecondTime", "SST39SF010A", "erase_fails = 1\n", "2 w /M fw.hex", 2, 0,
                  "Finished! DataSum"},
        // /U checks only the last byte of each page.
        FaultCase{"AutoPageWriteCellThatNeverTakes", "W29C020", "program_fails = [ { address = 0x10005 } ]\n",
                  "2 w /U /M fw.hex", 2, 245,
                  "\nbank 1 differs from the image at 10005\n\nERR:verify flash failed!\nThe flash is partly "
                  "written: the write of 00000-1FFFF stopped in bank 1."},
        FaultCase{"AutoPageWriteCellThatTakesLater", "W29C020",
                  "program_fails = [ { address = 0x10005, times = 1 } ]\n", "2 w /U /M fw.hex", 2, 0,
                  "\nbank 1 differs from the image at 10005\nRestart 1 of 10 from the erase\n"},
        // Without /ST each 4 KB page's erase takes the part's whole 64 KB sector.
        FaultCase{"SerialWith64KSectorsWithoutSt", "M25P40", "", "2 w /B fw.bin", 1, 245,
                  "a serial flash with 64 KB sectors (M25P40) needs /ST", "2 w /ST /B fw.bin"},
        // A page that fails eleven times restarts the write: no JEDEC reset
        // through a serial drive's window, whose status never reads 0x70.
        FaultCase{"SerialPageRestarted", "SST25VF040", "program_fails = [ { address = 0x5, times = 11 } ]\n",
                  "2 w /M fw.hex", 1, 0, "\nProgramming failed in bank 0 at 00005: restart 1 of 10 from the erase\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// /ST on a part with 4 KB sectors: each 64 KB page erases only its first
// 4 KB, so the block read-back finds the rest unwritten. The line before the
// error names the option, the advice and the journal's finishing line leave
// it out, and following them writes the image; no other bank changes.
TEST(SerialSectors, AWrongStIsNamedAndTheAdviceLeavesItOut) {
    SimulatedPc pc(oneDrive(2, "ide", "SST25VF040"));
    const Bytes before = oldFlash(pc, 0x80000);
    const Bytes image = sparseImage(2, 11);
    writeText(pc.path("fw.hex"), encodeHexImage(image));

    const ToolResult failed = pc.run("2 w /ST /A3 /M fw.hex");
    EXPECT_EQ(failed.status, 247) << failed.console;
    EXPECT_NE(failed.console.find("a serial flash with 4 KB sectors is written without /ST\n\nERR:fail to write flash!"),
              std::string::npos)
        << failed.console;
    EXPECT_NE(failed.console.find(STAY_ON + " Write it again with: veldrune 2 w /A3 /M fw.hex\n"), std::string::npos)
        << failed.console;
    Bytes flash = pc.bytes("flash.bin");
    EXPECT_TRUE(sameBytes(slice(flash, 0, 3 * BANK), slice(before, 0, 3 * BANK)));
    EXPECT_TRUE(sameBytes(slice(flash, 5 * BANK, flash.size()), slice(before, 5 * BANK, before.size())));

    const ToolResult again = pc.run("2 w /A3 /M fw.hex");
    EXPECT_EQ(finishingCommand(again.console), "2 w /A3 /M fw.hex") << again.console;
    ASSERT_EQ(again.status, 0) << again.console;
    Bytes expected = before;
    std::copy(image.begin(), image.end(), expected.begin() + 3 * BANK);
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), expected));
    EXPECT_EQ(pc.journals(), "") << "the first run's journal went by the other name";
}

// Without /ST on a part with 64 KB sectors each 4 KB page's erase takes the
// pages before it: the bank's read-back finds it, and the advice adds /ST.
TEST(SerialSectors, AMissingStIsNamedAndTheAdviceAddsIt) {
    SimulatedPc pc(oneDrive(2, "ide", "M25P40"));
    const Bytes before = oldFlash(pc, 0x80000);
    const Bytes image = sparseImage(1, 12);
    writeBytes(pc.path("fw.bin"), image);

    const ToolResult failed = pc.run("2 w /A6 fw.bin");
    EXPECT_EQ(failed.status, 245) << failed.console;
    EXPECT_NE(failed.console.find("a serial flash with 64 KB sectors (M25P40) needs /ST\n\nERR:verify flash failed!"),
              std::string::npos)
        << failed.console;
    EXPECT_NE(failed.console.find(STAY_ON + " Write it again with: veldrune 2 w /ST /A6 fw.bin\n"), std::string::npos)
        << failed.console;
    const Bytes flash = pc.bytes("flash.bin");
    EXPECT_TRUE(sameBytes(slice(flash, 0, 6 * BANK), slice(before, 0, 6 * BANK)));
    EXPECT_TRUE(sameBytes(slice(flash, 7 * BANK, flash.size()), slice(before, 7 * BANK, before.size())));

    const ToolResult again = pc.run("2 w /ST /A6 fw.bin");
    EXPECT_EQ(finishingCommand(again.console), "2 w /ST /A6 fw.bin") << again.console;
    ASSERT_EQ(again.status, 0) << again.console;
    Bytes expected = before;
    std::copy(image.begin(), image.end(), expected.begin() + 6 * BANK);
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), expected));
    EXPECT_EQ(pc.journals(), "");
}

// A cell that keeps its old value in each programming mode: the write is
// retried and ends with the image, or ends with 245 or 247, never 0 over a
// wrong flash.
TEST(WriteVerify, EveryModeCatchesACellThatKeepsItsValue) {
    struct Case {
        const char* name;
        const char* chip;
        const char* options;
    };
    const Case cases[] = {
        {"byte program, byte verify", "SST39SF010A", ""},
        {"byte program, page verify", "SST39SF010A", "/SATA "},
        {"page write, IDE-style", "W29C020", ""},
        {"page write, SATA-style", "W29C020", "/SATA "},
        {"auto page write", "W29C020", "/U "},
        {"serial", "SST25VF040", ""},
    };
    for (const Case& c : cases) {
        for (const char* times : {"1", "\"always\""}) {
            SCOPED_TRACE(std::string(c.name) + ", times " + times);
            const bool sata = std::string(c.options).find("SATA") != std::string::npos;
            const sim::ChipModel* model = sim::findChipModel(c.chip);
            SimulatedPc pc(oneDrive(2, sata ? "sata" : "ide", c.chip,
                                    std::string("[drive.faults]\nprogram_fails = [ { address = 0x8123, times = ") +
                                        times + " } ]\n"));
            oldFlash(pc, model->size);
            const Bytes image = sparseImage(1, 9);
            writeText(pc.path("fw.hex"), encodeHexImage(image));
            ToolResult result = pc.run(std::string("2 w ") + c.options + "fw.hex");
            const Bytes flash = slice(pc.bytes("flash.bin"), 0, BANK);
            if (result.status == 0) {
                EXPECT_TRUE(sameBytes(flash, image)) << result.console;
            } else {
                EXPECT_TRUE(result.status == 245 || result.status == 247) << result.console;
            }
            if (std::string(times) == "1") {
                EXPECT_EQ(result.status, 0) << result.console;
            }
        }
    }
}

TEST(WriteVerify, EachBankIsReadBackAfterItIsProgrammed) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF010A"));
    pc.fillFlash(0x20000, 3);
    const Bytes image = sparseImage(2, 4);
    writeText(pc.path("fw.hex"), encodeHexImage(image));
    ToolResult result = pc.run("2 w /M fw.hex");
    ASSERT_EQ(result.status, 0) << result.console;
    // A verify line per bank, after its programming and before the next bank.
    const size_t first = result.console.find("\rVerifying....00%");
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(result.console.rfind("\rUpdating.....00%", first), first);
    const size_t bankDone = result.console.find("100%\b\b\b\bBank0 Ok!", first);
    EXPECT_NE(bankDone, std::string::npos) << result.console;
    const size_t second = result.console.find("\rVerifying....00%", bankDone);
    ASSERT_NE(second, std::string::npos);
    // The last bank's line too, then the closing line on a line of its own.
    EXPECT_NE(result.console.find("100%\b\b\b\bBank1 Ok!\n\b\b\b\bFinished! DataSum", second), std::string::npos)
        << result.console;

}

// In the port trace: after the last byte written to the flash, every address
// of the bank gets a read strobe once more.
TEST(WriteVerify, TheReadBackFollowsTheLastFlashWrite) {
    SimulatedPc pc("trace_limit = 4000000\n" + oneDrive(2, "ide", "SST39SF010A"));
    pc.fillFlash(0x20000, 3);
    Bytes image(BANK, 0xFF);  // few bytes to program: their own checks read only those
    for (uint32_t i = 0; i < BANK; i += 0x1001) image[i] = static_cast<uint8_t>(i);
    writeText(pc.path("sparse.hex"), encodeHexImage(image));
    ToolResult result = pc.run("2 w /A0 sparse.hex");
    ASSERT_EQ(result.status, 0) << result.console;
    const auto& trace = pc.machine().trace().entries();
    ASSERT_EQ(pc.machine().trace().dropped(), 0u);
    const uint16_t base = 0x1F0;
    size_t lastWrite = 0;
    for (size_t i = 0; i < trace.size(); ++i)
        if (trace[i].out && trace[i].port == base + 3) lastWrite = i;
    std::vector<bool> read(BANK, false);
    uint32_t high = 0;
    uint32_t low = 0;
    for (size_t i = lastWrite + 1; i < trace.size(); ++i) {
        const auto& e = trace[i];
        if (!e.out) continue;
        if (e.port == base + 5) high = e.value;
        if (e.port == base + 4) low = e.value;
        const bool strobe = e.port == base + 2 && e.value == 0x08 && trace[i - 1].out &&
                            trace[i - 1].port == base + 2 && trace[i - 1].value == 0x20;
        if (strobe) read[(high << 8) | low] = true;
    }
    EXPECT_EQ(std::count(read.begin(), read.end(), true), static_cast<long>(BANK));
}

// pwrcur.bin after a W /O that failed past its erase: the area in the flash
// reads erased, and the saved copy is the only one left.
TEST(WriteOpc, PwrcurBinIsNeverReplacedByAnErasedArea) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF010A", "[drive.faults]\nprogram_fails = [ { address = 0x5 } ]\n"));
    const Bytes before = oldFlash(pc, 0x20000);
    const Bytes area = slice(before, 0x1F000, 0x20000);
    const Bytes image = sparseImage(2, 6);
    writeText(pc.path("fw.hex"), encodeHexImage(image));

    ToolResult failed = pc.run("2 w /O 1F000 1000 /M fw.hex");
    ASSERT_EQ(failed.status, 247) << failed.console;
    EXPECT_NE(failed.console.find(" pwrcur.bin holds the OPC area. Write it again with: veldrune 2 w /O 1F000 "
                                  "1000 /F /M fw.hex\n"),
              std::string::npos)
        << failed.console;
    EXPECT_TRUE(sameBytes(pc.bytes("pwrcur.bin"), area));
    const Bytes erasedFlash = pc.bytes("flash.bin");

    // The same command again, on a drive that works now: the journal of the
    // failed run refuses it before the erase.
    writeText(pc.path("machine.toml"), oneDrive(2, "ide", "SST39SF010A"));
    ToolResult journalled = pc.run("2 w /O 1F000 1000 /M fw.hex");
    EXPECT_EQ(journalled.status, 13) << journalled.console;
    EXPECT_TRUE(sameBytes(pc.bytes("pwrcur.bin"), area));
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), erasedFlash));

    // Without the journal (removed, or the erase was another tool's) the
    // erased area itself refuses it.
    std::filesystem::remove(pc.stateFolder() / "port-1f0-select-b0.SST39SF010A.jnl");
    ToolResult again = pc.run("2 w /O 1F000 1000 /M fw.hex");
    EXPECT_EQ(again.status, 251) << again.console;
    EXPECT_NE(again.console.find("pwrcur.bin keeps the OPC area saved before: write with /O 1F000 1000 /F"),
              std::string::npos)
        << again.console;
    EXPECT_EQ(again.console.find("Erasing"), std::string::npos);
    EXPECT_TRUE(sameBytes(pc.bytes("pwrcur.bin"), area));
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), erasedFlash));

    // The command the failed run named puts the area back.
    ToolResult restored = pc.run("2 w /O 1F000 1000 /F /M fw.hex");
    ASSERT_EQ(restored.status, 0) << restored.console;
    Bytes expected = image;
    std::copy(area.begin(), area.end(), expected.begin() + 0x1F000);
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), expected));
}

TEST(WriteOpc, AnotherSavedAreaIsKeptUnderADatedName) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF010A"));
    const Bytes before = oldFlash(pc, 0x20000);
    const Bytes other = patternBytes(0x1000, 55);
    writeBytes(pc.path("pwrcur.bin"), other);
    writeText(pc.path("fw.hex"), encodeHexImage(sparseImage(2, 7)));

    ToolResult result = pc.run("2 w /O 1F000 1000 /M fw.hex");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_TRUE(sameBytes(pc.bytes("pwrcur.bin"), slice(before, 0x1F000, 0x20000)));
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(pc.path("")))
        if (entry.path().filename().string().rfind("pwrcur-2026", 0) == 0) kept.push_back(entry.path().filename());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(sameBytes(pc.bytes(kept[0]), other));
    EXPECT_NE(result.console.find("pwrcur.bin held another OPC area: kept as " + kept[0] + "\n"), std::string::npos);
}

// Esc in the middle of programming: the break line, then what the flash holds.
TEST(FlashChangeLine, ABreakDuringTheWriteSaysWhatTheFlashHolds) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF010A") + "[keyboard]\nkeys = [{ at_ms = 4000, key = 27 }]\n");
    pc.fillFlash(0x20000, 8);
    writeText(pc.path("fw.hex"), encodeHexImage(sparseImage(2, 8)));
    ToolResult result = pc.run("2 w /M fw.hex");
    ASSERT_EQ(result.status, 240) << result.console;
    const size_t at = result.console.find("\nERR:user break\nThe flash is ");
    ASSERT_NE(at, std::string::npos) << result.console;
    EXPECT_NE(result.console.find(STAY_ON + " Write it again with: veldrune 2 w /M fw.hex\n", at), std::string::npos)
        << result.console.substr(at);
}

// SW on a worn block: the verify ends the run and the line names the bank.
TEST(FlashChangeLine, AFailedSwSaysWhatTheFlashHolds) {
    SimulatedPc pc(oneDrive(2, "ide", "ICE28LF010", "[drive.chip]\ndead_block = 0x10100\n"));
    writeBytes(pc.path("flash.bin"), Bytes(0x20000, 0x00));
    const Bytes image = patternBytes(2 * BANK, 10);
    writeText(pc.path("fw.hex"), encodeHexImage(image));
    ToolResult result = pc.run("2 sw /M fw.hex");
    EXPECT_EQ(result.status, 245) << result.console;
    EXPECT_NE(result.console.find("\nERR:verify flash failed!\nThe flash is partly written: the write of "
                                  "00000-1FFFF stopped in bank 1." +
                                  STAY_ON + " Write it again with: veldrune 2 sw /M fw.hex\n"),
              std::string::npos)
        << result.console;
}

}  // namespace
}  // namespace veldrune::testing

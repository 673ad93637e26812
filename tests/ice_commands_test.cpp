// SW and SR through the whole tool against a simulated ICE28LF010: images in,
// flash, console, port trace and images out.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

constexpr uint32_t BANK = 0x10000;
constexpr uint32_t CHIP_SIZE = 0x20000;

std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, uint32_t from, uint32_t to) {
    return std::vector<uint8_t>(bytes.begin() + from, bytes.begin() + to);
}

uint16_t sum16(const std::vector<uint8_t>& bytes) {
    uint32_t sum = 0;
    for (uint8_t b : bytes) sum += b;
    return static_cast<uint16_t>(sum);
}

// Intel-HEX text of consecutive 64 KB banks, with bank-end records between them.
std::string hexImage(const std::vector<uint8_t>& bytes) {
    std::string text;
    char record[80];
    for (uint32_t bank = 0; bank * BANK < bytes.size(); ++bank) {
        if (bank > 0) text += ":00000155AA\r\n";
        for (uint32_t offset = 0; offset < BANK && bank * BANK + offset < bytes.size(); offset += 32) {
            uint8_t sum = static_cast<uint8_t>(32 + (offset >> 8) + (offset & 0xFF));
            int n = std::snprintf(record, sizeof record, ":20%04X00", offset);
            for (uint32_t i = 0; i < 32; ++i) {
                uint8_t b = bytes[bank * BANK + offset + i];
                sum = static_cast<uint8_t>(sum + b);
                n += std::snprintf(record + n, sizeof record - static_cast<size_t>(n), "%02X", b);
            }
            std::snprintf(record + n, sizeof record - static_cast<size_t>(n), "%02X\r\n",
                          static_cast<uint8_t>(-sum) & 0xFF);
            text += record;
        }
    }
    return text + ":00000001FF\r\n";
}

std::string finished(uint16_t sum) {
    char text[32];
    std::snprintf(text, sizeof text, "Finished!(%04X)\n", sum);
    return text;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

// One flash byte access seen in an IDE-style port trace of the drive at 0x1F0.
struct FlashAccess {
    bool write;
    uint32_t address;
};

// Rebuilds the flash reads and writes from the strobes: a latch (0x15 in the
// control register, bit 7 = address bit 16), the address bytes, then the data
// byte register read (a read) or written (a write).
std::vector<FlashAccess> flashAccesses(const sim::Trace& trace) {
    std::vector<FlashAccess> accesses;
    uint32_t address = 0;
    bool latched = false;
    for (const sim::TraceEntry& e : trace.entries()) {
        if (e.word || e.port < 0x1F1 || e.port > 0x1F5) continue;
        if (e.out && e.port == 0x1F2 && (e.value & 0x7F) == 0x15) {
            address = (e.value & 0x80u) << 9;
            latched = true;
        }
        if (e.out && e.port == 0x1F5) address = (address & 0x10000) | e.value << 8;
        if (e.out && e.port == 0x1F4) address = (address & 0x1FF00) | e.value;
        if (e.port == 0x1F3 && latched) {
            accesses.push_back({e.out, address});
            latched = false;
        }
    }
    return accesses;
}

class SwMergedImage : public ::testing::TestWithParam<const char*> {};

// One merged image of two banks: each bank block-erased just before it is
// programmed, every block verified; SR then reads the chip back.
TEST_P(SwMergedImage, WritesBothBanksAndSrReadsThemBack) {
    const NoBackup noBackup;  // the test pins what comes before the erase
    const std::string dialect = GetParam();
    const std::string sata = dialect == "sata" ? " /SATA" : "";
    SimulatedPc pc(oneDrive(2, dialect, "ICE28LF010"));
    pc.fillFlash(CHIP_SIZE, 4);
    std::vector<uint8_t> image = patternBytes(CHIP_SIZE, 11);
    writeText(pc.path("FW.HEX"), hexImage(image));

    ToolResult write = pc.run("2 sw /M /T" + sata + " FW.HEX");
    ASSERT_EQ(write.status, 0) << write.console;
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), image));
    const std::string& out = write.console;
    EXPECT_NE(out.find("\nFlash Type : ICE28LF010\nPlan: ICE28LF010, 128 KB\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" on a typical drive\n\nErasing.....00%\b\b\b00%"), std::string::npos) << out;
    EXPECT_EQ(count(out, "\rErasing.....100%"), 2u);
    EXPECT_NE(out.find("\b\b\b100%\b\b\b\bBank0 Ok!\nErasing.....00%"), std::string::npos);
    EXPECT_NE(out.find("\rUpdating.....00% \b\b\b\b00%"), std::string::npos);
    EXPECT_NE(out.find("\b\b\b100%\b\b\b\b" + finished(sum16(image))), std::string::npos) << out;
    // 1,024 block erases of 200 ms and 131,072 bytes of 1 ms each: 335.9 s of
    // waits; the read-back of each erased bank and of each written bank adds
    // a few seconds.
    EXPECT_NE(out.find("DOWNLOAD TIME :\t\t\t\t34"), std::string::npos) << out;
    EXPECT_FALSE(pc.machine().drive(2)->inDebugMode());

    ToolResult read = pc.run("2 sr" + sata + " BACK.BIN");
    ASSERT_EQ(read.status, 0) << read.console;
    EXPECT_NE(read.console.find("\nFlash Type : ICE28LF010\n"), std::string::npos);
    EXPECT_TRUE(sameBytes(pc.bytes("BACK0.BIN"), slice(image, 0, BANK)));
    EXPECT_TRUE(sameBytes(pc.bytes("BACK1.BIN"), slice(image, BANK, CHIP_SIZE)));
    EXPECT_FALSE(std::filesystem::exists(pc.path("BACK2.BIN")));

    ToolResult merged = pc.run("2 sr /M" + sata + " back.hex");
    ASSERT_EQ(merged.status, 0) << merged.console;
    EXPECT_TRUE(sameBytes(decodeHexImage(pc.text("back.hex")), image));
}

INSTANTIATE_TEST_SUITE_P(Dialects, SwMergedImage, ::testing::Values("ide", "sata"),
                         [](const auto& info) { return std::string(info.param); });

TEST(SwCommand, PerBankFilesGetOneChipEraseBetweenTheOpeningAndClosingSequences) {
    const NoBackup noBackup;  // the test pins what comes before the erase
    SimulatedPc pc("trace_limit = 7000000\n" + oneDrive(2, "ide", "ICE28LF010"));
    pc.fillFlash(CHIP_SIZE, 5);
    std::vector<uint8_t> image = patternBytes(CHIP_SIZE, 12);
    writeBytes(pc.path("FW0.BIN"), slice(image, 0, BANK));
    writeBytes(pc.path("FW1.BIN"), slice(image, BANK, CHIP_SIZE));

    ToolResult result = pc.run("2 sw FW.BIN");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), image));
    const std::string& out = result.console;
    EXPECT_NE(out.find("\nErasing.....00%\rErasing.....100%\rUpdating.....00%\b\b\b00%"), std::string::npos);
    EXPECT_EQ(count(out, "Erasing"), 2u) << "one chip erase, nothing erased between the files";
    EXPECT_EQ(count(out, "Bank"), 0u);
    EXPECT_NE(out.find("\b\b\b49%\b\b\b50%\b\b\b50%"), std::string::npos) << "progress over both files";
    EXPECT_NE(out.find(finished(sum16(image))), std::string::npos);

    const sim::Trace& trace = pc.machine().trace();
    ASSERT_EQ(pc.machine().trace().dropped(), 0u);
    std::vector<FlashAccess> accesses = flashAccesses(trace);
    size_t firstWrite = 0;
    while (firstWrite < accesses.size() && !accesses[firstWrite].write) ++firstWrite;
    size_t lastWrite = accesses.size();
    while (lastWrite > 0 && !accesses[lastWrite - 1].write) --lastWrite;
    ASSERT_GE(firstWrite, 7u);
    ASSERT_GT(lastWrite, firstWrite);
    const uint32_t opening[] = {0x1823, 0x1820, 0x1822, 0x0418, 0x041B, 0x0419, 0x041A};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(accesses[firstWrite - 7 + i].address, opening[i]) << i;
        EXPECT_EQ(accesses[accesses.size() - 7 + i].address, i == 6 ? 0x040Au : opening[i]) << i;
    }
    EXPECT_EQ(accesses.size() - lastWrite, 128u + BANK + 7u)
        << "the last block's verify, the read-back of the last bank, then the closing reads";
    EXPECT_EQ(accesses[firstWrite].address, 0xFFFFu);
    EXPECT_EQ(accesses[firstWrite + 1].address, 0xFFFFu) << "chip erase: 0x30 twice at 0xFFFF";
}

TEST(SwCommand, OnlyTheBanksNamedAreErasedAndNothingWrittenIsErasedAgain) {
    SimulatedPc pc(oneDrive(2, "ide", "ICE28LF010"));
    const std::vector<uint8_t> before = pc.fillFlash(CHIP_SIZE, 6);
    std::vector<uint8_t> first = patternBytes(BANK, 13);
    writeText(pc.path("A.HEX"), hexImage(first));

    // From bank 1, one file: only bank 1 is erased and bank 0 keeps what it
    // holds. (A second name would have no bank left: refused, see below.)
    ToolResult upper = pc.run("2 sw /A1 A.HEX");
    ASSERT_EQ(upper.status, 0) << upper.console;
    std::vector<uint8_t> expected = slice(before, 0, BANK);
    // GCC 12 at -O3 reports this append as a copy out of bounds and a read
    // of an empty region (false reports of its vector::insert); the append
    // is sound.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
    expected.insert(expected.end(), first.begin(), first.end());
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), expected));
    EXPECT_NE(upper.console.find(finished(sum16(first))), std::string::npos) << upper.console;

    // Numbered names, the first of which holds both banks: one file, so each
    // bank is erased by blocks before it is written, and bank 0 survives the
    // erase of bank 1.
    std::vector<uint8_t> image = patternBytes(CHIP_SIZE, 14);
    writeText(pc.path("FW0.HEX"), hexImage(image));
    ToolResult merged = pc.run("2 sw FW.HEX");
    ASSERT_EQ(merged.status, 0) << merged.console;
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), image));
    EXPECT_EQ(count(merged.console, "\nErasing.....00%"), 2u) << merged.console;
    EXPECT_NE(merged.console.find("Bank0 Ok!\nErasing"), std::string::npos) << merged.console;
}

// Every refusal comes before the first write cycle: the flash keeps its bytes.
TEST(SwCommand, RefusalsLeaveTheFlashUntouched) {
    struct Case {
        const char* name;
        const char* commandLine;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"start bank beyond the chip", "2 sw /A2 /M TWO.HEX", 242, "flash size is smaller then the selected address!"},
        {"second bank beyond the chip", "2 sw /A1 /M TWO.HEX", 242, "flash size is smaller then the selected address!"},
        {"third bank in one file", "2 sw /M THREE.HEX", 242, "flash size is smaller then the selected address!"},
        {"third file", "2 sw /A0 ONE.HEX TWO.HEX ONE.HEX", 242, "flash size is smaller then the selected address!"},
        {"first file missing", "2 sw NONE.HEX", 252, "fail to open input file!"},
        {"second bank malformed", "2 sw /M BAD.HEX", 249, "input file format mismatched!"},
    };
    SimulatedPc pc("trace_limit = 100000\n" + oneDrive(2, "ide", "ICE28LF010"));
    std::vector<uint8_t> flash = pc.fillFlash(CHIP_SIZE, 7);
    std::vector<uint8_t> image = patternBytes(3 * BANK, 15);
    writeText(pc.path("ONE.HEX"), hexImage(slice(image, 0, BANK)));
    writeText(pc.path("TWO.HEX"), hexImage(slice(image, 0, 2 * BANK)));
    writeText(pc.path("THREE.HEX"), hexImage(image));
    std::string bad = hexImage(slice(image, 0, 2 * BANK));
    bad[bad.size() - 20] ^= 1;  // a data byte of the last record of bank 1
    writeText(pc.path("BAD.HEX"), bad);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolResult result = pc.run(c.commandLine);
        EXPECT_EQ(result.status, c.status) << result.console;
        EXPECT_NE(result.console.find(std::string("\nERR:") + c.message + "\n"), std::string::npos) << result.console;
        EXPECT_EQ(result.console.find("Erasing"), std::string::npos);
        EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), flash));
        for (const FlashAccess& access : flashAccesses(pc.machine().trace())) ASSERT_FALSE(access.write);
        EXPECT_FALSE(pc.machine().drive(2)->inDebugMode());
    }
}

TEST(SwCommand, BlockThatDoesNotVerifyEndsWithVerifyError) {
    SimulatedPc pc(oneDrive(2, "sata", "ICE28LF010", "[drive.chip]\ndead_block = 0x10080\n"));
    pc.fillFlash(CHIP_SIZE, 8);
    writeText(pc.path("FW.HEX"), hexImage(patternBytes(CHIP_SIZE, 16)));
    ToolResult result = pc.run("2 sw /M /SATA FW.HEX");
    EXPECT_EQ(result.status, 245);
    EXPECT_NE(result.console.find("\nERR:verify flash failed!\n"), std::string::npos) << result.console;
    EXPECT_EQ(result.console.find("Finished"), std::string::npos);
    EXPECT_EQ(result.console.find("REBOOT"), std::string::npos);
    EXPECT_FALSE(pc.machine().drive(2)->inDebugMode());
}

TEST(SrCommand, ReadsTheChipWithoutAnyWriteCycle) {
    SimulatedPc pc("trace_limit = 3000000\n" + oneDrive(2, "ide", "ICE28LF010"));
    std::vector<uint8_t> flash = pc.fillFlash(CHIP_SIZE, 9);
    ToolResult result = pc.run("2 sr /M /B all.img");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_TRUE(sameBytes(pc.bytes("all.img"), flash));
    std::vector<FlashAccess> accesses = flashAccesses(pc.machine().trace());
    EXPECT_EQ(accesses.size(), CHIP_SIZE);
    for (const FlashAccess& access : accesses) ASSERT_FALSE(access.write);

    ToolResult beyond = pc.run("2 sr /A2 X.HEX");
    EXPECT_EQ(beyond.status, 242);
    EXPECT_NE(beyond.console.find("\nERR:flash size is smaller then the selected address!\n"), std::string::npos);
}

// V takes no chip as given: on an ICE28LF010 it says it cannot compare it and
// gives the SR line that reads it; that line's copy is the flash.
TEST(VerifyCommand, AnIceChipIsNotComparedAndTheLineThatReadsItIsGiven) {
    SimulatedPc pc(oneDrive(2, "ide", "ICE28LF010"));
    const std::vector<uint8_t> flash = pc.fillFlash(CHIP_SIZE, 12);
    writeBytes(pc.path("fw.bin"), flash);
    const ToolResult v = pc.run("2 v /B /M fw.bin");
    EXPECT_EQ(v.status, 243) << v.console;
    EXPECT_NE(v.console.find("\nV compares only a chip that answers the identification. An ICE28LF010 does not:\n"
                             "read it with veldrune 2 sr /B /M copy.bin and compare copy.bin with a binary image "
                             "(cmp).\n\nERR:fail to identify the flash type!\n"),
              std::string::npos)
        << v.console;
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), flash));

    const ToolResult sr = pc.run("2 sr /B /M copy.bin");
    ASSERT_EQ(sr.status, 0) << sr.console;
    EXPECT_TRUE(sameBytes(pc.bytes("copy.bin"), pc.bytes("fw.bin")));
}

}  // namespace
}  // namespace veldrune::testing

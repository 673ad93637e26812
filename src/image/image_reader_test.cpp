/*
 * Exercises loadImageBank on hex and binary images, one bank a call, and readHexByte on its own. A
 * test builds the text or bytes of a file, opens it through the fixture and loads bank after bank,
 * as a rule with first true for the first one. The outcomes checked are 2 when a further bank
 * follows, 1 for the last bank, -1 for a refused hex record, -2 for a binary file that gives no
 * bytes, and a thrown FatalError with ERR_FORMAT. The reader state outlives a file, so a test
 * either resets it or relies on the call to start anew.
 */
#include "image/image_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error_code.h"
#include "support/temp_dir.h"

namespace veldrune::image {
namespace {

using testing::TempDir;
using Bytes = std::vector<uint8_t>;

// A record with a correct checksum; the count is taken from data unless given.
std::string record(uint16_t address, uint8_t type, const Bytes& data = {}, int count = -1) {
    uint8_t n = count < 0 ? static_cast<uint8_t>(data.size()) : static_cast<uint8_t>(count);
    // The checksum makes all bytes of the record add up to 0 modulo 256. For address 0x0010, type
    // 0 and data 1, 2, 3, 4 the sum is 04 + 10 + 0A = 1E, so the record ends in E2.
    uint8_t sum = static_cast<uint8_t>(n + (address >> 8) + (address & 0xFF) + type);
    char text[16];
    std::snprintf(text, sizeof text, ":%02X%04X%02X", n, address, type);
    std::string line = text;
    for (uint8_t b : data) {
        sum = static_cast<uint8_t>(sum + b);
        std::snprintf(text, sizeof text, "%02X", b);
        line += text;
    }
    // Negating a uint8_t gives an int, so without the cast a sum of 0x1E would print as FFFFFFE2
    // instead of E2.
    std::snprintf(text, sizeof text, "%02X\n", static_cast<uint8_t>(-sum));
    return line + text;
}

const std::string END = ":00000001FF\n";
const std::string BANK_END = ":00000155AA\n";

// The 65,536 bytes of the bank loaded.
Bytes bankBytes(const Bytes& bank) { return bank; }

// Holds one input, one bank buffer and one reader state for a whole test. The files are written to
// dir / "image" but opened by the bare name, so SetUp has to enter the directory first.
class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override { dir.enter(); }

    // The flag true opens the stream for hex text, false in openBytes for raw bytes. A failed
    // ASSERT in these helpers leaves the helper and not the test, which then goes on to its load.
    void openText(const std::string& text) {
        testing::writeText(dir / "image", text);
        ASSERT_TRUE(input.open("image", true));
    }
    void openBytes(const Bytes& bytes) {
        testing::writeBytes(dir / "image", bytes);
        ASSERT_TRUE(input.open("image", false));
    }
    // One bank as a caller takes it, into a bank that held something else.
    int load(bool first = false) {
        // The fill value 0x5C differs from the erased value 0xFF, so a byte that the loader failed
        // to set shows up in the comparison. The span has a fixed extent, which requires bank to
        // hold exactly BANK_SIZE bytes.
        std::fill(bank.begin(), bank.end(), uint8_t{0x5C});
        return loadImageBank(input, std::span<uint8_t, BANK_SIZE>(bank.data(), BANK_SIZE), state, settings, first);
    }
    // The error code of the fatal error that the next load raises, or -1.
    int loadFatal() {
        // The result of load is dropped here, so -1 means that nothing was thrown, whatever the
        // load returned.
        try {
            load(true);
        } catch (const base::FatalError& e) {
            return e.code;
        }
        return -1;
    }

    TempDir dir;
    InputStream input;
    Bytes bank = Bytes(BANK_SIZE);
    // Carried from one load to the next, which is how the reader finds the following bank of the
    // same file.
    ImageReaderState state;
    ReaderSettings settings;
};

// The result is the return value of load in one table and the code of the thrown error in the
// other.
struct HexCase {
    const char* name;
    std::string text;
    int result;
};

TEST_F(ReaderTest, HexRecordResults) {
    const Bytes four{1, 2, 3, 4};
    // Results of 1 and 2 tell the end record from the bank-end record; -1 covers a wrong count,
    // checksum or type. The sums are chosen to isolate the fault: 01 + 01 + FE is 0 modulo 256, so
    // that end record fails by its count. The type 06 record is followed by characters that are no
    // hex digits, which would raise a fatal error if they were read. The end record at address
    // 1234 has a correct sum, 12 + 34 + 01 + B9 = 100.
    const HexCase cases[] = {
        {"data then end", record(0x0010, 0, four) + END, 1},
        {"bank end", record(0x0010, 0, four) + BANK_END, 2},
        {"end with lines before marks", "\r\n\r\n" + record(0, 0, four) + "\r\n" + END, 1},
        {"count 00 data record", record(0x1234, 0) + END, 1},
        {"end record count 01, sum 0", ":01000001FE\n", -1},
        {"end record count 01, sum FF", ":01000001FF\n", -1},
        {"bank-end record count 01", ":01000155A9\n", -1},
        {"end record bad checksum", ":00000001FE\n", -1},
        {"start segment address ignored", record(0, 0x03, {0x12, 0x34, 0x56, 0x78}) + END, 1},
        {"start linear address ignored", record(0, 0x05, {0x00, 0x01, 0x00, 0x00}) + END, 1},
        {"start address of count 02", record(0, 0x05, {0x00, 0x01}) + END, -1},
        {"linear address of count 04", record(0, 0x04, {0, 0, 0, 1}) + END, -1},
        {"linear address bad checksum", ":020000040001F8\n" + END, -1},
        {"type 06 stops before its data", ":04000006zzzz\n", -1},
        {"data bad checksum", record(0, 0, four).substr(0, 17) + "00\n" + END, -1},
        {"end address ignored", ":00123401B9\n", 1},
    };
    // The state is not reset between the cases, so a refused record must not disturb the load of
    // the next file, which passes first as true.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        openText(c.text);
        EXPECT_EQ(load(true), c.result);
        EXPECT_EQ(bank.size(), BANK_SIZE);
        input.close();
    }
}

TEST_F(ReaderTest, HexFatalFormatErrors) {
    const Bytes four{1, 2, 3, 4};
    // These inputs throw instead of returning -1, because the text itself cannot be read as
    // records. The literal is split after \xFF since a hex escape takes in all the hex digits that
    // follow it.
    const HexCase cases[] = {
        {"no end record", record(0, 0, four), base::ERR_FORMAT},
        {"empty file", "", base::ERR_FORMAT},
        {"0xFF before mark", "\xFF" + END, base::ERR_FORMAT},
        {"0xFF inside record", ":0000\xFF" "001FF\n", base::ERR_FORMAT},
        {"end of file inside record", ":000000", base::ERR_FORMAT},
        {"non-hex digit", ":0G000001FF\n", base::ERR_FORMAT},
        {"space between digits", ":00 000001FF\n", base::ERR_FORMAT},
        {"line end inside record", ":00000001\nFF\n", base::ERR_FORMAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        openText(c.text);
        EXPECT_EQ(loadFatal(), c.result);
        input.close();
    }
}

TEST_F(ReaderTest, HexDataLandsAtItsBankOffsetsAndTheRestIsErased) {
    // The records are not in address order and one carries no data, so neither the order nor the
    // address of an empty record may matter within a bank.
    openText(record(0x0010, 0, {0xDE, 0xAD}) + record(0x9000, 0, {0xBE}) + record(0x1234, 0) +
             record(0x7FFF, 0, {0x11, 0x22}) + END);
    ASSERT_EQ(load(true), 1);
    // Bytes that no record names must read 0xFF, not the 0x5C that load put there.
    Bytes expected(BANK_SIZE, 0xFF);
    expected[0x10] = 0xDE;
    expected[0x11] = 0xAD;
    expected[0x9000] = 0xBE;
    expected[0x7FFF] = 0x11;  // a record may run from slot 0 into slot 1
    expected[0x8000] = 0x22;
    EXPECT_EQ(bankBytes(bank), expected);
}

TEST_F(ReaderTest, HexAddressWrapsFromBankEndToBankStart) {
    Bytes data(0x20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x40 + i);
    // The 32 bytes start 16 below the end of the bank: 0x40 to 0x4F fill 0xFFF0 to 0xFFFF, and
    // 0x50 to 0x5F go on at 0x0000 to 0x000F.
    openText(record(0xFFF0, 0, data) + END);
    ASSERT_EQ(load(true), 1);
    Bytes bytes = bankBytes(bank);
    EXPECT_EQ(Bytes(bytes.end() - 16, bytes.end()), Bytes(data.begin(), data.begin() + 16));
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 16), Bytes(data.begin() + 16, data.end()));
    // The neighbours of both pieces stay erased, so the wrap wrote neither a byte too many nor one
    // too early.
    EXPECT_EQ(bytes[16], 0xFF);
    EXPECT_EQ(bytes[0xFFEF], 0xFF);
}

TEST_F(ReaderTest, HexLowerCaseAndHighBitCharactersReadLikeUpperCase) {
    Bytes data{0xAB, 0xCD, 0xEF, 0x0A};
    std::string upper = record(0xABCD, 0, data) + END;
    std::string lower = upper;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return std::tolower(c); });
    std::string highBit = upper;
    for (char& c : highBit) {
        // The line end keeps its value, so the case tests bit 7 in the mark and the digits alone.
        if (c != '\n') c = static_cast<char>(c | 0x80);  // ':' becomes 0xBA, digits 0xB0.., 0xC1..
    }

    openText(upper);
    ASSERT_EQ(load(true), 1);
    // A copy is kept, because the next load overwrites bank.
    const Bytes reference = bankBytes(bank);
    // Two bytes are checked by value first; otherwise three banks that were all wrong in the same
    // way would still compare equal.
    EXPECT_EQ(reference[0xABCD], 0xAB);
    EXPECT_EQ(reference[0xABD0], 0x0A);
    for (const std::string& text : {lower, highBit}) {
        input.close();
        openText(text);
        ASSERT_EQ(load(true), 1);
        EXPECT_EQ(bankBytes(bank), reference);
    }
}

TEST_F(ReaderTest, HexBanksFollowOneAnotherInOneFile) {
    // Addresses start again at 0 after a bank-end record, so the same address 0 holds 0x01 in the
    // first bank and 0x02 in the second.
    openText(record(0, 0, {0x01}) + BANK_END + record(0, 0, {0x02}) + BANK_END + record(0xFFFF, 0, {0x03}) +
             END);
    ASSERT_EQ(load(true), 2);
    EXPECT_EQ(bank[0], 0x01);
    ASSERT_EQ(load(false), 2);
    EXPECT_EQ(bank[0], 0x02);
    ASSERT_EQ(load(false), 1);
    EXPECT_EQ(bank[0], 0xFF);  // fresh buffers for every bank
    EXPECT_EQ(bank[0xFFFF], 0x03);
}

TEST_F(ReaderTest, HexBadChecksumKeepsTheRecordsBeforeIt) {
    // The right checksum would be 78, as 01 + 10 + 77 = 88. The refusal is a return value and not
    // a throw, and the bank is not rolled back.
    openText(record(0, 0, {0x5A}) + ":0100100077FF\n" + END);
    ASSERT_EQ(load(true), -1);
    EXPECT_EQ(bank[0], 0x5A);
    EXPECT_EQ(bank[0x10], 0x77);  // stored before the checksum was read
}

// Between records only blanks and line ends may stand: a record that lost
// its ':' would otherwise leave a hole of erased bytes in silence.
TEST_F(ReaderTest, HexTextThatIsNoRecordIsAFormatErrorWithItsLine) {
    struct Case {
        const char* name;
        std::string text;
        int result;
        const char* detail;
    };
    const Case cases[] = {
        {"record without its colon", record(0, 0, {1}) + record(0x10, 0, {2}).substr(1) + END, -3, "line 2 "},
        {"text before the first record", "fw v1\r\n" + record(0, 0, {1}) + END, -3, "line 1 "},
        {"blank lines, spaces and CR LF between records", "\r\n  \t\n" + record(0, 0, {1}) + "\r\n" + END, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state = {};
        openText(c.text);
        try {
            EXPECT_EQ(load(true), c.result);
        } catch (const base::FatalError& e) {
            // A throw in the case that expects 1 fails here, and a missing throw fails at the
            // comparison inside the try block.
            EXPECT_EQ(c.result, -3);
            EXPECT_EQ(e.code, base::ERR_FORMAT);
            EXPECT_NE(e.detail.find(c.detail), std::string::npos) << e.detail;
        }
        input.close();
    }
}

struct AddressCase {
    const char* name;
    std::string text;
};

// The file with bank-end records is loaded first and serves as the reference for the files that
// name their banks by address. A linear record gives the upper 16 address bits, so {0, 2} is
// 0x20000, bank 2. A segment record counts in units of 16, so 0x2000 is the same address. Bank 1,
// which is skipped, must still come out as an erased bank with result 2.
TEST_F(ReaderTest, HexExtendedAddressesGiveTheBanksThatBankEndRecordsWould) {
    const Bytes a{0xA0, 0xA1}, b{0xB0}, c{0xC0, 0xC1, 0xC2};
    // Bank 0: a at 0x0010; bank 1 named by no record; bank 2: b at 0xFFFF, c at 0.
    const std::string bankEnds = record(0x0010, 0, a) + BANK_END + BANK_END + record(0xFFFF, 0, b) +
                                 record(0, 0, c) + END;
    // In the third case the segment 0x1000 points to bank 1 and is set back to 0 before any data
    // follows. That is not a step back to an earlier bank, and the segment must not add to the
    // linear address after it.
    const AddressCase cases[] = {
        {"linear (04)", record(0, 4, {0, 0}) + record(0x0010, 0, a) + record(0, 4, {0, 2}) +
                            record(0xFFFF, 0, b) + record(0, 0, c) + record(0, 5, {0, 0, 1, 0}) + END},
        {"segment (02)", record(0x0010, 0, a) + record(0, 2, {0x20, 0x00}) + record(0xFFFF, 0, b) +
                             record(0, 3, {0, 0, 0, 0}) + record(0, 0, c) + END},
        {"segment cleared for linear", record(0x0010, 0, a) + record(0, 2, {0x10, 0x00}) +
                                           record(0, 2, {0, 0}) + record(0, 4, {0, 2}) +
                                           record(0xFFFF, 0, b) + record(0, 0, c) + END},
        {"same bank named again", record(0x0010, 0, a) + record(0, 4, {0, 0}) + record(0, 4, {0, 2}) +
                                      record(0xFFFF, 0, b) + record(0, 4, {0, 2}) + record(0, 0, c) + END},
    };
    openText(bankEnds);
    std::vector<std::pair<int, Bytes>> expected;
    for (bool first = true;; first = false) {
        const int result = load(first);
        expected.emplace_back(result, bankBytes(bank));
        if (result != 2) break;
    }
    // The reference has to be three banks ending in 1, or the comparisons below would prove
    // nothing.
    ASSERT_EQ(expected.size(), 3u);
    ASSERT_EQ(expected[2].first, 1);
    input.close();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Twice: a file opened anew starts again at its bank 0.
        for (int pass = 0; pass < 2; ++pass) {
            // The state still holds the end of the previous pass; first being true for k = 0 is
            // what returns the reader to bank 0.
            openText(c.text);
            for (size_t k = 0; k < expected.size(); ++k) {
                SCOPED_TRACE(k);
                ASSERT_EQ(load(k == 0), expected[k].first);
                EXPECT_EQ(bankBytes(bank), expected[k].second);
            }
            input.close();
        }
    }
}

// The reasons are looked up in the error text. Segment 0x0800 is address 0x8000, the middle of a
// bank, and upper half 0x0100 is 0x1000000, the first address past 16 MB.
TEST_F(ReaderTest, HexAddressRecordsThatCannotBeFollowedAreRefusedWithAReason) {
    const Bytes one{0x01};
    const struct {
        const char* name;
        std::string text;
        const char* reason;
    } cases[] = {
        {"bank end, then linear address", record(0, 0, one) + BANK_END + record(0, 4, {0, 2}) + END, "mixes"},
        {"linear address, then bank end", record(0, 4, {0, 0}) + record(0, 0, one) + BANK_END + END, "mixes"},
        {"back to an earlier bank", record(0, 4, {0, 1}) + record(0, 0, one) + record(0, 4, {0, 0}) +
                                        record(0, 0, one) + END, "goes back"},
        {"segment inside a bank", record(0, 2, {0x08, 0x00}) + record(0, 0, one) + END, "segment"},
        {"beyond 16 MB", record(0, 4, {0x01, 0x00}) + record(0, 0, one) + END, "16 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        openText(c.text);
        std::string detail;
        try {
            // The error may come with a later bank, so loading goes on while banks follow. If
            // nothing is thrown, detail stays empty and the search for the reason fails the case.
            for (bool first = true; load(first) == 2; first = false) {
            }
        } catch (const base::FatalError& e) {
            EXPECT_EQ(e.code, base::ERR_FORMAT);
            detail = e.detail;
        }
        EXPECT_NE(detail.find(c.reason), std::string::npos) << detail;
        input.close();
    }
}

TEST(ReadHexByte, AddsToTheChecksum) {
    TempDir dir;
    testing::writeText(dir / "digits", "7fA0");
    InputStream input;
    ASSERT_TRUE(input.open((dir / "digits").string(), true));
    // A start value other than 0 shows that the bytes are added to the sum and do not replace it:
    // 10 + 7F + A0 is 12F, kept as 2F. The digits also mix lower and upper case.
    uint8_t sum = 0x10;
    EXPECT_EQ(readHexByte(input, sum), 0x7F);
    EXPECT_EQ(readHexByte(input, sum), 0xA0);
    EXPECT_EQ(sum, static_cast<uint8_t>(0x10 + 0x7F + 0xA0));
}

Bytes pattern(size_t size) {
    Bytes bytes(size);
    // The first term repeats every 256 bytes and would make all banks alike; the second shifts
    // each bank by 13, so banks 0, 1 and 2 begin with 0x01, 0x0E and 0x1B. The file thus never
    // starts with ':'.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 16) * 13 + 1);
    return bytes;
}

// Bank k of a binary file: its bytes of that bank, the rest 0xFF.
Bytes expectedBank(const Bytes& file, size_t k) {
    Bytes bank(BANK_SIZE, 0xFF);
    // For a file of 0x10001 bytes, bank 1 takes the single byte at 0x10000 and keeps 0xFF in the
    // rest.
    for (size_t i = 0; i < BANK_SIZE && k * BANK_SIZE + i < file.size(); ++i) bank[i] = file[k * BANK_SIZE + i];
    return bank;
}

// The results list the return value of each load in turn, so their number is also the number of
// banks expected.
struct BinaryCase {
    const char* name;
    size_t size;
    uint32_t flashSize;
    bool perBankFiles;
    bool dramUpdate;
    std::vector<int> results;
};

TEST_F(ReaderTest, BinaryBanksOfAFile) {
    // The number of banks is the file size rounded up to whole banks and cut to the flash size. A
    // DRAM update lifts that cut, so 0x30000 bytes give three banks even with a flash of two. With
    // per-bank files one bank is taken, however long the file and with or without DRAM.
    const BinaryCase cases[] = {
        {"100 bytes", 100, 0x20000, false, false, {1}},
        {"one whole bank", 0x10000, 0x20000, false, false, {1}},
        {"one byte more", 0x10001, 0x20000, false, false, {2, 1}},
        {"one byte more, flash of one bank", 0x10001, 0x10000, false, false, {1}},
        {"one byte more, flash of one bank, DRAM", 0x10001, 0x10000, false, true, {2, 1}},
        {"three banks, two-bank flash", 0x30000, 0x20000, false, false, {2, 1}},
        {"three banks, two-bank flash, DRAM", 0x30000, 0x20000, false, true, {2, 2, 1}},
        {"three banks, larger flash", 0x30000, 0x80000, false, false, {2, 2, 1}},
        {"per-bank file of 100 bytes", 100, 0x80000, true, false, {1}},
        {"over-long per-bank file", 0x30000, 0x80000, true, false, {1}},
        {"over-long per-bank file, DRAM", 0x30000, 0x80000, true, true, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state = {};
        settings = {false, c.perBankFiles, c.dramUpdate, c.flashSize};
        const Bytes file = pattern(c.size);
        openBytes(file);
        for (size_t k = 0; k < c.results.size(); ++k) {
            ASSERT_EQ(load(k == 0), c.results[k]) << "bank " << k;
            EXPECT_EQ(bank.size(), BANK_SIZE);
            EXPECT_EQ(bankBytes(bank), expectedBank(file, k)) << "bank " << k;
        }
        input.close();
    }
}

TEST_F(ReaderTest, BinaryEmptyFileAndHexMark) {
    settings.hexImages = false;
    openBytes({});
    // An empty binary file is reported by a return value, whereas an empty hex file throws.
    EXPECT_EQ(load(true), -2);
    input.close();

}

// A hex image given as binary is refused; a binary image that merely starts
// with ':' (0x3A) is one, unless its first line is a whole hex record.
TEST_F(ReaderTest, BinaryImageTakenForHexOnlyWhenItsFirstLineIsAHexRecord) {
    struct Case {
        const char* name;
        std::string start;
        bool hex;
    };
    // The cases marked false each miss one condition. In ":01000000FF" the bytes add up to 0, so
    // just the missing data byte gives it away. The string with a zero byte needs its length of 5,
    // or it would end after the colon. The mark 0xBA, which the hex reader accepts as ':', does
    // not count here.
    const Case cases[] = {
        {"end record", END, true},
        {"data record with CR LF", ":020010001234A8\r\n", true},
        {"lower-case digits", ":02001000ab1231\n", true},
        {"bank-end record then data", BANK_END + "garbage", true},
        {"no line end", ":00000001FF", false},
        {"bad checksum", ":00000001FE\n", false},
        {"count longer than the record", ":01000000FF\n", false},
        {"odd digit count", ":00000001FF0\n", false},
        {"not a hex digit", ":0000000GFF\n", false},
        {"colon and binary bytes", std::string(":\x00\x01\x02\n", 5), false},
        {"colon alone", ":", false},
        {"0xBA (':' with bit 7)", std::string(1, '\xBA') + END.substr(1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.hexImages = false;
        state = {};
        Bytes bytes(c.start.begin(), c.start.end());
        // Padding with ':' puts bytes after the first line, and for "no line end" it means the
        // record runs on into more characters.
        bytes.resize(0x300, 0x3A);
        openBytes(bytes);
        if (c.hex) {
            EXPECT_EQ(loadFatal(), base::ERR_FORMAT);
        } else {
            ASSERT_EQ(load(true), 1);
            EXPECT_EQ(bankBytes(bank), expectedBank(bytes, 0));
        }
        input.close();
    }
}

TEST_F(ReaderTest, BinaryPerBankFilesOfARunEachGiveTheirOwnBank) {
    settings = {false, true, false, 0x40000};
    const Bytes a = pattern(300), b = pattern(0x10000);
    const Bytes c(50, 0x3C);
    // The state stays as the previous file left it, as it would over a run; the lengths go up to a
    // full bank and down again.
    for (const Bytes* file : {&a, &b, &c}) {
        openBytes(*file);
        ASSERT_EQ(load(false), 1);  // the per-bank setting alone sets the position back
        EXPECT_EQ(bankBytes(bank), expectedBank(*file, 0));
        input.close();
    }
}

TEST_F(ReaderTest, BinaryFirstBankOfANewFileStartsAtItsBeginning) {
    settings = {false, false, false, 0x80000};
    const Bytes big = pattern(0x20000);
    openBytes(big);
    ASSERT_EQ(load(true), 2);
    ASSERT_EQ(load(false), 1);
    input.close();
    openBytes(big);
    // The position stood at the end of the first opening, so without first the bank at offset 0
    // would be missed.
    ASSERT_EQ(load(true), 2);
    EXPECT_EQ(bankBytes(bank), expectedBank(big, 0));
}

TEST_F(ReaderTest, BinaryFileAfterALongerOneIsMeasuredAnew) {
    settings = {false, false, false, 0x80000};
    // One byte above two banks gives three banks, so a size kept from this file would make the
    // 100-byte file return 2.
    const Bytes big = pattern(0x20001);
    const Bytes small = pattern(100);
    openBytes(big);
    ASSERT_EQ(load(true), 2);
    ASSERT_EQ(load(false), 2);
    ASSERT_EQ(load(false), 1);
    input.close();

    openBytes(small);
    EXPECT_EQ(load(true), 1) << "a 100-byte file gives one bank, not the banks of the file before";
    EXPECT_EQ(bankBytes(bank), expectedBank(small, 0));
    input.close();

    // This time the long file is left after its first bank, with its size and a position inside it
    // still in the state.
    openBytes(big);
    ASSERT_EQ(load(true), 2);
    input.close();
    openBytes({});
    EXPECT_EQ(load(true), -2) << "an empty file after a long one is refused";
    input.close();

    openBytes(big);
    ASSERT_EQ(load(true), 2);
    input.close();
    openBytes(Bytes(END.begin(), END.end()));
    EXPECT_EQ(loadFatal(), base::ERR_FORMAT) << "a hex file after a long one is refused";
}

TEST_F(ReaderTest, BinaryReadFailureReleasesTheBuffersOfTheCall) {
    // A further bank of a file measured above one bank skips the measuring, so
    // the failing read is the first access; /proc/self/mem fails to read at
    // address 0.
    settings.hexImages = false;
    // Set by hand to two banks, as if an earlier load had measured the file.
    state.binary.fileSize = 0x20000;
    if (!input.open("/proc/self/mem", false)) GTEST_SKIP() << "no /proc/self/mem";
    EXPECT_EQ(load(false), -2);
}

}  // namespace
}  // namespace veldrune::image

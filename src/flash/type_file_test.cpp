/*
 * Checks the flash-type parser at two levels. Single rows go as strings straight to rowCodes,
 * parseRow and algorithmOf, while whole files are written to disk and searched with lookupTypeRow,
 * since line pieces, the data-line limit and the fallback to the last line exist only there. The
 * last test runs the same functions over the type file in the source tree, so a bad edit to that
 * data fails here as well.
 */
#include "flash/type_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace veldrune::flash {
namespace {

using testing::TempDir;

// GoogleTest builds a new fixture object for each TEST_F, so every test gets its own TempDir.
class TypeFileTest : public ::testing::Test {
protected:
    // The file name is fixed, so a second call in one test writes to the same path as the first.
    // Finish the lookups on one text before calling this again.
    std::string file(const std::string& text) {
        std::string path = (dir / "veldrune.typ").string();
        testing::writeText(path, text);
        return path;
    }
    TempDir dir;
};

// The trailing CR LF is dropped because columns() treats both characters as blanks; otherwise they
// would end up in the chip name. Sizes are hexadecimal without a prefix, so "40000" is 0x40000, or
// 256 KB.
TEST(TypeRowTest, ReadsAWholeRow) {
    std::optional<TypeRow> row = parseRow("bf d8 WRT_JEDEC 40000 1000 SST39VF080\r\n");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->manufacturer, 0xBF);
    EXPECT_EQ(row->device, 0xD8);
    EXPECT_EQ(row->algorithmWord, "WRT_JEDEC");
    EXPECT_EQ(row->flashSize, 0x40000u);
    EXPECT_EQ(row->sectorSize, 0x1000u);
    EXPECT_EQ(row->chipName, "SST39VF080");
}

TEST(TypeRowTest, RefusesRowsItCannotReadClearly) {
    const char* lines[] = {
        "",                                                     // blank
        "bf d8 WRT_JEDEC 40000 1000",                           // five columns
        "bf zz WRT_JEDEC 40000 1000 NAME",                      // device code not hex
        "bf d8 WRT_JEDEC 4g000 1000 NAME",                      // size not hex
        "bf d8 WRT_JEDEC 100000000 1000 NAME",                  // size above 32 bits
        "bf d8 WRT_JEDEC_AND_MORE 40000 1000 NAME",             // algorithm word of 19 characters
        "bf d8 WRT_JEDEC 40000 1000 A234567890123456789012345678901234567890",  // name of 40
    };
    for (const char* line : lines) EXPECT_FALSE(parseRow(line)) << line;
    // Both text columns sit exactly at their limits: a word of 15 characters and a name of 39.
    EXPECT_TRUE(parseRow("bf d8 WRT_JEDEC_ABCDE 40000 1000 A23456789012345678901234567890123456789"));
}

// The range check comes before the cast to 16 bits. Without it 100ff would be cut down to 00ff,
// and the row would pass for ff ff. A code such as 1ff fits and keeps its high byte, so it does
// not match a chip that reports ff.
TEST(TypeRowTest, CodesAboveSixteenBitsNeverMatch) {
    EXPECT_FALSE(rowCodes("100ff ff WRT_JEDEC 1 1 X"));
    EXPECT_EQ(rowCodes("1ff ff")->first, 0x1FF);
    EXPECT_EQ(rowCodes("0xbf 0xb7")->second, 0xB7);
}

TEST(TypeRowTest, AlgorithmWordIsCaseSensitive) {
    EXPECT_EQ(algorithmOf("WRT_ATMEL"), 0);
    EXPECT_EQ(algorithmOf("WRT_JEDEC"), 1);
    EXPECT_EQ(algorithmOf("wrt_jedec"), 2);
    EXPECT_EQ(algorithmOf("SERIAL"), 2);
}

// For 12 34 no row matches, so the search runs to the end and takes the last line, here ff ff.
// Found therefore says that a usable row was taken, not that its codes equal those asked for.
TEST_F(TypeFileTest, FindsTheFirstMatchingRowAndSkipsComments) {
    std::string path = file(
        "/ codes algorithm size sector name\n"
        "0 1 SERIAL 80000 1000 SST25VF040\n"
        "/ a comment between rows\n"
        "bf b7 WRT_JEDEC 80000 1000 FIRST\n"
        "bf b7 WRT_JEDEC 80000 1000 SECOND\n"
        "ff ff WRT_JEDEC 80000 10000 UNKNOWN\n");
    TypeRow row;
    ASSERT_EQ(lookupTypeRow(path, 0xBF, 0xB7, 0, row), LookupStatus::Found);
    EXPECT_EQ(row.chipName, "FIRST");
    ASSERT_EQ(lookupTypeRow(path, 0x12, 0x34, 0, row), LookupStatus::Found);
    EXPECT_EQ(row.chipName, "UNKNOWN");
}

TEST_F(TypeFileTest, NoMatchTakesTheLastLineOnlyWhenItIsAWholeRow) {
    TypeRow row;
    EXPECT_EQ(lookupTypeRow(file("bf b7 WRT_JEDEC 80000 1000 A\nda 46 WRT_ATMEL 80000 100 LAST\n"), 1, 2, 0, row),
              LookupStatus::Found);
    EXPECT_EQ(row.chipName, "LAST");
    // A comment is skipped as a data line but still recorded as the last line read, so the search
    // does not fall back to the row before it.
    EXPECT_EQ(lookupTypeRow(file("bf b7 WRT_JEDEC 80000 1000 A\n/ last is a comment\n"), 1, 2, 0, row),
              LookupStatus::Unreadable);
    EXPECT_EQ(lookupTypeRow(file("bf b7 WRT_JEDEC 80000 1000 A\n\n"), 1, 2, 0, row), LookupStatus::Unreadable);
    EXPECT_EQ(lookupTypeRow(file("bf b7 WRT_JEDEC 80000 1000 A\nff ff WRT_JEDEC"), 1, 2, 0, row),
              LookupStatus::Unreadable);
    EXPECT_EQ(lookupTypeRow(file(""), 1, 2, 0, row), LookupStatus::Unreadable);
    EXPECT_EQ(lookupTypeRow((dir / "missing.typ").string(), 1, 2, 0, row), LookupStatus::NotOpened);
}

TEST_F(TypeFileTest, DataLineLimitCountsBlankLinesButNotComments) {
    std::string path = file(
        "/ header\n"
        "0 5 SERIAL 80000 1000 FIRSTLINE\n"
        "/ comment\n"
        "0 6 SERIAL 80000 10000 SECONDLINE\n"
        "0 2 SERIAL 80000 10000 THIRDLINE\n");
    TypeRow row;
    // The limit picks by position: device 1 is asked for, yet the first data line, with device 5,
    // is taken because reading stops there.
    ASSERT_EQ(lookupTypeRow(path, 0, 1, 1, row), LookupStatus::Found);
    EXPECT_EQ(row.chipName, "FIRSTLINE");
    // Reading stops at the second data line, so the exact match for device 2 on the third is not
    // reached.
    ASSERT_EQ(lookupTypeRow(path, 0, 2, 2, row), LookupStatus::Found);
    EXPECT_EQ(row.chipName, "SECONDLINE");
    // A blank line is a data line: the second data line is blank and cannot be taken.
    EXPECT_EQ(lookupTypeRow(file("0 5 SERIAL 80000 1000 A\n\n0 2 SERIAL 80000 10000 B\n"), 0, 2, 2, row),
              LookupStatus::Unreadable);
}

TEST_F(TypeFileTest, OverlongLinesComeInPiecesAndNeitherPieceGivesValues) {
    // The row is 31 characters, so the first piece of 99 holds it and 68 blanks. The second piece
    // holds the other 52 blanks and text that would parse as a valid ff ff row; only its mark as
    // the rest of a line keeps it from being taken.
    std::string longRow = "bf b7 WRT_JEDEC 80000 1000 NAME" + std::string(120, ' ') + "ff ff WRT_JEDEC 1 1 X\n";
    TypeRow row;
    // The first piece matches bf b7 but was cut: nothing is taken from it.
    EXPECT_EQ(lookupTypeRow(file(longRow), 0xBF, 0xB7, 0, row), LookupStatus::Unreadable);
    // The rest of the line is a line of its own, and the last one read.
    EXPECT_EQ(lookupTypeRow(file(longRow), 1, 2, 0, row), LookupStatus::Unreadable);
    // A row after the long line is read normally.
    EXPECT_EQ(lookupTypeRow(file(longRow + "da 46 WRT_ATMEL 80000 100 W29C040\n"), 0xDA, 0x46, 0, row),
              LookupStatus::Found);
    EXPECT_EQ(row.chipName, "W29C040");
}

TEST_F(TypeFileTest, CrLfIsOneLineEndSoLfAndCrLfFilesReadAlike) {
    const std::string row = "bf b7 WRT_JEDEC 80000 1000 NAME";
    // With LF, 98 characters and the line end fill the limit of 99. With CR LF the CR is the 99th
    // and the LF is consumed along with it, uncounted.
    const std::string row98 = row + std::string(98 - row.size(), ' ');
    const std::string row99 = row + std::string(99 - row.size(), ' ');
    for (const char* end : {"\n", "\r\n"}) {
        SCOPED_TRACE(end[0] == '\r' ? "CR LF" : "LF");
        TypeRow found;
        ASSERT_EQ(lookupTypeRow(file(row98 + end), 0xBF, 0xB7, 0, found), LookupStatus::Found);
        EXPECT_EQ(found.chipName, "NAME");
        // One character more and the row comes in two pieces, in either kind of file.
        EXPECT_EQ(lookupTypeRow(file(row99 + end), 0xBF, 0xB7, 0, found), LookupStatus::Unreadable);
        // The blank second piece counts as a data line against the limit.
        EXPECT_EQ(lookupTypeRow(file(row99 + end + "0 2 SERIAL 80000 10000 B" + end), 0, 2, 2, found),
                  LookupStatus::Unreadable);
        ASSERT_EQ(lookupTypeRow(file(row98 + end + "0 2 SERIAL 80000 10000 B" + end), 0, 2, 2, found),
                  LookupStatus::Found);
        EXPECT_EQ(found.chipName, "B");
    }
    TypeRow found;
    // A row of 99 characters that ends the file has nothing after it: read whole.
    EXPECT_EQ(lookupTypeRow(file(row99), 0xBF, 0xB7, 0, found), LookupStatus::Found);
}

// This relies on Linux, where the file can be opened but address 0 is not mapped. The status must
// be Unreadable, as NotOpened is kept for a failed open.
TEST_F(TypeFileTest, ReadErrorIdentifiesNothing) {
    TypeRow row;
    // Reading this file at its start fails with an I/O error.
    EXPECT_EQ(lookupTypeRow("/proc/self/mem", 1, 2, 0, row), LookupStatus::Unreadable);
}

TEST_F(TypeFileTest, RowsTheToolCannotWorkWithAreRefused) {
    struct Case {
        const char* row;
        LookupStatus status;
    };
    // For WRT_ATMEL the page is the low 16 bits of the sector size: 10000 gives page 0 and is
    // refused, 10100 gives 0x100 and passes. A power of two has one bit set, so 180 & 17f = 100
    // exposes 180. The lower-case word selects algorithm 2, which has no page check.
    const Case cases[] = {
        {"bf b7 WRT_JEDEC 0 1000 SIZE0", LookupStatus::Unsafe},
        {"bf b7 WRT_JEDEC 100001 1000 ABOVE1MB", LookupStatus::Unsafe},
        {"bf b7 WRT_JEDEC ffffffff 1000 HUGE", LookupStatus::Unsafe},
        {"bf b7 WRT_JEDEC 80000 0 SECTOR0", LookupStatus::Unsafe},
        {"bf b7 WRT_JEDEC 80000 80001 SECTORABOVESIZE", LookupStatus::Unsafe},
        {"bf b7 WRT_ATMEL 80000 10000 PAGE0", LookupStatus::Unsafe},
        {"bf b7 WRT_ATMEL 100000 100000 PAGE0WHOLE", LookupStatus::Unsafe},
        {"bf b5 WRT_ATMEL 20000 8001 PAGE8001", LookupStatus::Unsafe},
        {"bf b5 WRT_ATMEL 20000 ffff PAGEFFFF", LookupStatus::Unsafe},
        {"bf b5 WRT_ATMEL 20000 180 PAGE180", LookupStatus::Unsafe},
        {"bf b5 WRT_ATMEL 20000 8000 PAGE8000", LookupStatus::Found},
        {"0 1 SERIAL 0 1000 SERIALSIZE0", LookupStatus::Unsafe},
        {"bf b7 WRT_JEDEC 100000 100000 ONESECTOR1MB", LookupStatus::Found},
        {"bf b7 WRT_JEDEC 10000 10000 ONEBANK", LookupStatus::Found},
        {"bf b7 WRT_ATMEL 80000 10100 PAGE100", LookupStatus::Found},
        {"bf b7 wrt_atmel 80000 10000 NOTATMEL", LookupStatus::Found},
        {"bf b7 WRT_JEDEC 1 1 ONEBYTE", LookupStatus::Found},
    };
    for (const Case& c : cases) {
        std::string text = c.row;
        TypeRow row;
        // Searching for the row's own codes makes the lookup stop on a match, so the status
        // depends on the sizes alone.
        std::optional<std::pair<uint16_t, uint16_t>> codes = rowCodes(text);
        ASSERT_TRUE(codes);
        EXPECT_EQ(lookupTypeRow(file(text + "\n"), codes->first, codes->second, 0, row), c.status) << c.row;
    }
    // The row of an unknown chip identifies nothing: its sizes are never used.
    TypeRow row;
    EXPECT_EQ(lookupTypeRow(file("bf b7 WRT_JEDEC 80000 1000 A\nff ff WRT_JEDEC 0 0 UNKNOWN\n"), 1, 2, 0, row),
              LookupStatus::Found);
    // Only the low bytes decide whether a row stands for an unknown chip, so 1ff 2ff is exempt
    // from the size checks just as ff ff is.
    EXPECT_EQ(lookupTypeRow(file("1ff 2ff WRT_ATMEL 0 0 UNKNOWN\n"), 1, 2, 0, row), LookupStatus::Found);
}

TEST(ShippedTypeFileTest, EveryDataRowReadsAndTheOrderIsRight) {
    // If the file cannot be opened the loop body does not run, and the row count check below fails
    // the test.
    std::ifstream in(testing::sourceDir() / "data" / "veldrune.typ");
    std::string line;
    std::vector<TypeRow> rows;
    while (std::getline(in, line)) {
        // Every line, comments too, must fit one read: the rest of a longer
        // line would count as a data line of its own.
        ASSERT_LE(line.size() + 1, TYPE_LINE_MAX) << line;
        if (!line.empty() && line[0] == '/') continue;
        std::optional<TypeRow> row = parseRow(line);
        ASSERT_TRUE(row) << line;
        TypeRow found;
        EXPECT_EQ(lookupTypeRow((testing::sourceDir() / "data" / "veldrune.typ").string(), row->manufacturer,
                                row->device, 0, found),
                  LookupStatus::Found)
            << line;
        rows.push_back(*row);
    }
    // Guards the indexing below. The order matters because a limited lookup picks the first rows
    // by position, and an unmatched one takes whatever stands last.
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0].manufacturer, 0);
    EXPECT_EQ(rows[0].device, 1);
    EXPECT_EQ(rows[1].manufacturer, 0);
    EXPECT_EQ(rows[1].device, 2);
    EXPECT_EQ(rows.back().manufacturer, 0xFF);
    EXPECT_EQ(rows.back().device, 0xFF);
}

}  // namespace
}  // namespace veldrune::flash

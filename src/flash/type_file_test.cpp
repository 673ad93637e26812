#include "flash/type_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace veldrune::flash {
namespace {

using testing::TempDir;

class TypeFileTest : public ::testing::Test {
protected:
    std::string file(const std::string& text) {
        std::string path = (dir / "veldrune.typ").string();
        testing::writeText(path, text);
        return path;
    }
    TempDir dir;
};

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
    EXPECT_TRUE(parseRow("bf d8 WRT_JEDEC_ABCDE 40000 1000 A23456789012345678901234567890123456789"));
}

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
    ASSERT_EQ(lookupTypeRow(path, 0, 1, 1, row), LookupStatus::Found);
    EXPECT_EQ(row.chipName, "FIRSTLINE");
    ASSERT_EQ(lookupTypeRow(path, 0, 2, 2, row), LookupStatus::Found);
    EXPECT_EQ(row.chipName, "SECONDLINE");
    // A blank line is a data line: the second data line is blank and cannot be taken.
    EXPECT_EQ(lookupTypeRow(file("0 5 SERIAL 80000 1000 A\n\n0 2 SERIAL 80000 10000 B\n"), 0, 2, 2, row),
              LookupStatus::Unreadable);
}

TEST_F(TypeFileTest, OverlongLinesComeInPiecesAndNeitherPieceGivesValues) {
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

TEST(ShippedTypeFileTest, EveryDataRowReadsAndTheOrderIsRight) {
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
        rows.push_back(*row);
    }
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

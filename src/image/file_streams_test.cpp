/*
 * Runs both streams on files in a temporary directory and compares the exact bytes and counts. The
 * failure cases use paths that cannot be opened, streams that were never opened, and /dev/full,
 * which refuses data with a no-space error. Several steps depend on the position or state that the
 * step before left behind, so their order matters.
 */
#include "image/file_streams.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace veldrune::image {
namespace {

using testing::TempDir;

TEST(OutputStreamTest, TextLineEndsBecomeCrLfAndCountAsOne) {
    TempDir dir;
    OutputStream output;
    ASSERT_TRUE(output.open((dir / "t").string(), true));
    // Seven characters are taken although ten bytes reach the file, since each of the three line
    // ends grows by a CR.
    EXPECT_EQ(output.writeText("ab\ncd\n\n"), 7u);
    // No line end here, so the next printf continues the same line: ":80F00000" and then "AB".
    EXPECT_EQ(output.printf(":%02X%04X00", 0x80, 0xF000), 9);
    EXPECT_EQ(output.printf("%02X\n", 0xAB), 3);
    EXPECT_EQ(output.printf("%s", std::string(1000, 'x').c_str()), 1000);  // beyond the small buffer
    EXPECT_TRUE(output.close());
    EXPECT_EQ(testing::readText(dir / "t"), "ab\r\ncd\r\n\r\n:80F00000AB\r\n" + std::string(1000, 'x'));

    ASSERT_TRUE(output.open((dir / "b").string(), false));
    EXPECT_EQ(output.writeText("ab\n"), 3u);
    EXPECT_EQ(output.write("\n\0", 2), 2u);
    EXPECT_TRUE(output.close());
    // The length is given because the data holds a zero byte, at which a plain literal would stop.
    EXPECT_EQ(testing::readText(dir / "b"), std::string("ab\n\n\0", 5));
}

TEST(OutputStreamTest, FullDeviceAndUnopenedStream) {
    OutputStream output;
    EXPECT_EQ(output.write("x", 1), 0u);
    EXPECT_EQ(output.writeText("x"), 0u);
    EXPECT_EQ(output.printf("x"), -1);
    // Nothing was opened and no write was marked as failed, so there is nothing to report.
    EXPECT_TRUE(output.close());
    EXPECT_FALSE(output.open("/no/such/folder/file", false));

    if (!output.open("/dev/full", true)) GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(output.writeText("short\n"), 6u);  // taken into the stream buffer
    // The lack of space shows only when the buffered text is written out, so close() has to report
    // what writeText() could not.
    EXPECT_FALSE(output.close());
    // Opening again clears the failure of the round before.
    ASSERT_TRUE(output.open("/dev/full", false));
    std::string big(256 * 1024, 'z');
    // A failed write returns 0, which is below the 256 KB asked for.
    EXPECT_LT(output.write(big.data(), big.size()), big.size());
    EXPECT_FALSE(output.close());
}

TEST(InputStreamTest, LinesBytesAndPositions) {
    TempDir dir;
    testing::writeText(dir / "in", "first\r\nsecond line\nlast");
    InputStream input;
    ASSERT_TRUE(input.open((dir / "in").string(), true));
    std::string line;
    ASSERT_TRUE(input.readLine(line, 80));
    EXPECT_EQ(line, "first\r\n");  // line ends come as they are
    // The limit of 6 stops just before the blank, and the next call goes on from there.
    ASSERT_TRUE(input.readLine(line, 6));
    EXPECT_EQ(line, "second");  // a long line comes in pieces
    ASSERT_TRUE(input.readLine(line, 80));
    EXPECT_EQ(line, " line\n");
    ASSERT_TRUE(input.readLine(line, 80));
    EXPECT_EQ(line, "last");
    // The read of "last" already met the end of the file, so no character is left.
    EXPECT_FALSE(input.readLine(line, 80));
    EXPECT_TRUE(input.atEnd());

    ASSERT_TRUE(input.seekEnd());
    // 7 bytes for the first line with its CR LF, 12 for the second and 4 for "last" make 23.
    EXPECT_EQ(input.tell(), 23);
    ASSERT_TRUE(input.seek(7));
    EXPECT_FALSE(input.atEnd());
    EXPECT_EQ(input.getChar(), 's');
    char bytes[32];
    // The byte at 7 is consumed, so 23 - 8 = 15 remain; asking for 32 runs into the end and sets
    // the end mark.
    EXPECT_EQ(input.read(bytes, sizeof bytes), 15u);
    EXPECT_TRUE(input.atEnd());
    EXPECT_FALSE(input.failed());
    EXPECT_EQ(input.getChar(), InputStream::END);
    // A negative offset is refused before the file is touched.
    EXPECT_FALSE(input.seek(-1));
}

TEST(InputStreamTest, OnlyOrdinaryFilesOpen) {
    TempDir dir;
    testing::writeText(dir / "file", "x");
    EXPECT_TRUE(ordinaryFileExists((dir / "file").string()));
    EXPECT_FALSE(ordinaryFileExists(dir.path().string()));
    EXPECT_FALSE(ordinaryFileExists((dir / "missing").string()));

    InputStream input;
    EXPECT_FALSE(input.open(dir.path().string(), false));
    EXPECT_FALSE(input.open((dir / "missing").string(), false));
    // A device is refused like a directory or a missing name, though it could be read.
    EXPECT_FALSE(input.open("/dev/null", false));
    // An unopened stream reads as an empty one.
    EXPECT_EQ(input.getChar(), InputStream::END);
    char byte;
    EXPECT_EQ(input.read(&byte, 1), 0u);
    std::string line;
    EXPECT_FALSE(input.readLine(line, 10));
    EXPECT_FALSE(input.seek(0));
    EXPECT_FALSE(input.seekEnd());
    EXPECT_EQ(input.tell(), -1);
    EXPECT_TRUE(input.atEnd());
}

}  // namespace
}  // namespace veldrune::image

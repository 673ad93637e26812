/*
 * Checks the image writer from three sides: the exact characters or bytes it puts into a file,
 * whether the reader and objcopy get the same image back, and whether a full device is reported.
 * The fixture writes blocks and reads the file as text, while writeHexImage builds whole images
 * with the records between and after the banks. The stream buffers its output, so success is known
 * only once close has returned true, and the file is read after that.
 */
#include "image/image_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/image_reader.h"
#include "support/temp_dir.h"

namespace veldrune::image {
namespace {

using testing::TempDir;
using Bytes = std::vector<uint8_t>;

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(BlockLength, FollowsTheRun) {
    EXPECT_EQ(blockLengthFor(2, false), 2048u);
    EXPECT_EQ(blockLengthFor(2, true), 2048u);  // the serial flash test comes first
    EXPECT_EQ(blockLengthFor(0, true), 8192u);
    EXPECT_EQ(blockLengthFor(0, false), 256u);
    // Algorithm 1 has no length of its own and falls through to the default, like 0.
    EXPECT_EQ(blockLengthFor(1, false), 256u);
}

class WriterTest : public ::testing::Test {
protected:
    // Writes the blocks (one per address) into a fresh file and returns its bytes.
    std::string writeFile(bool hex, const WriterSettings& settings, const std::vector<uint32_t>& addresses,
                          const uint8_t* block) {
        OutputStream output;
        EXPECT_TRUE(output.open((dir / "out").string(), hex));
        for (uint32_t address : addresses) EXPECT_TRUE(writeImageBlock(output, block, settings, address));
        EXPECT_TRUE(output.close());
        return testing::readText(dir / "out");
    }

    TempDir dir;
};

TEST_F(WriterTest, ErasedBlockGivesTwoRecordsWithCrLf) {
    Bytes block(256, 0xFF);
    std::string text = writeFile(true, {true, 256, 0}, {0}, block.data());
    // 128 times FF is 7F80, and with the count 80 the low byte is 00, so the first checksum is 00.
    // The second record adds its address byte 80 and ends in 80. The writer puts out a bare line
    // feed; the text stream makes it CR LF.
    EXPECT_EQ(text, ":80000000" + repeat("FF", 128) + "00\r\n" + ":80008000" + repeat("FF", 128) + "80\r\n");
}

TEST_F(WriterTest, RecordAddressesAreOffsetsInTheBank) {
    Bytes block(256);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0xA0 + i);
    std::string text = writeFile(true, {true, 256, 0x10000}, {0x1F000}, block.data());
    // A record is 9 characters of head, 256 digits, 2 of checksum and CR LF, 269 in all, so the
    // second one starts at index 269.
    ASSERT_EQ(text.size(), 2u * (9 + 256 + 4));
    EXPECT_EQ(text.substr(0, 11), ":80F00000A0");  // upper-case digits
    // The flash address 0x1F000 less the bank start 0x10000 is F000, and the second record lies
    // 128 bytes on. Its first byte is A0 + 80 = 120, kept as 20.
    EXPECT_EQ(text.substr(269, 9), ":80F08000");
    EXPECT_EQ(text.substr(269 + 9, 2), "20");
}

TEST_F(WriterTest, BinaryBlockIsWrittenAsItIs) {
    Bytes block(2048);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i ^ (i >> 8));
    // A text stream would turn this byte into CR LF and shift everything after it.
    block[10] = '\n';
    std::string text = writeFile(false, {false, 2048, 0}, {0, 0x800}, block.data());
    Bytes expected = block;
    expected.insert(expected.end(), block.begin(), block.end());
    EXPECT_EQ(Bytes(text.begin(), text.end()), expected);
}

// Three banks written the way the read commands write them, for the reader or objcopy.
Bytes writeHexImage(const std::string& name, uint32_t banks, uint32_t blockLength) {
    Bytes image(banks * BANK_SIZE);
    // The second term flips bit 7 from one bank to the next, since 0x10000 >> 9 is 0x80, so
    // neighbouring banks differ.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 31) ^ (i >> 9));
    OutputStream output;
    EXPECT_TRUE(output.open(name, true));
    for (uint32_t bank = 0; bank < banks; ++bank) {
        // The bank start moves along with the bank, so record addresses begin at 0 again in each
        // one. The block length has to divide BANK_SIZE, or the last block would reach into the
        // next bank.
        WriterSettings settings{true, blockLength, bank * BANK_SIZE};
        for (uint32_t offset = 0; offset < BANK_SIZE; offset += blockLength) {
            uint32_t address = bank * BANK_SIZE + offset;
            EXPECT_TRUE(writeImageBlock(output, image.data() + address, settings, address));
        }
        output.writeText(bank + 1 < banks ? BANK_END_RECORD : END_RECORD);
    }
    EXPECT_TRUE(output.close());
    return image;
}

TEST_F(WriterTest, HexImageLoadsBackToTheSameBytes) {
    for (uint32_t blockLength : {256u, 2048u, 8192u}) {
        SCOPED_TRACE(blockLength);
        const std::string name = (dir / "image.hex").string();
        Bytes image = writeHexImage(name, 3, blockLength);
        InputStream input;
        ASSERT_TRUE(input.open(name, true));
        ImageReaderState state;
        ReaderSettings settings;
        for (uint32_t k = 0; k < 3; ++k) {
            Bytes loaded(BANK_SIZE);
            // The closing records of writeHexImage are what the reader returns here: 2 after a
            // bank-end record, 1 after the end record.
            ASSERT_EQ(loadImageBank(input, std::span<uint8_t, BANK_SIZE>(loaded.data(), BANK_SIZE), state, settings, k == 0),
                      k < 2 ? 2 : 1);
            EXPECT_EQ(loaded, Bytes(image.begin() + k * BANK_SIZE, image.begin() + (k + 1) * BANK_SIZE));
        }
    }
}

TEST_F(WriterTest, ObjcopyReadsASingleBankImage) {
    if (std::system("objcopy --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "objcopy not available";
    const std::string hex = (dir / "bank.hex").string(), bin = (dir / "bank.bin").string();
    // One bank holds no bank-end record, whose type 55 is not among the standard Intel HEX types
    // 00 to 05.
    Bytes image = writeHexImage(hex, 1, 256);
    ASSERT_EQ(std::system(("objcopy -I ihex -O binary '" + hex + "' '" + bin + "'").c_str()), 0);
    EXPECT_EQ(testing::readBytes(bin), image);
}

TEST(WriterFullDisk, WritesIntoAFullDeviceFail) {
    for (bool hex : {true, false}) {
        SCOPED_TRACE(hex ? "hex" : "binary");
        OutputStream output;
        if (!output.open("/dev/full", hex)) GTEST_SKIP() << "no /dev/full";
        Bytes block(8192, 0x5A);
        WriterSettings settings{hex, 8192, 0};
        bool allTaken = true;
        // The first writes may fit into the stream buffer, so up to 32 blocks are tried until one
        // reaches the device and fails.
        for (uint32_t address = 0; address < 0x40000 && allTaken; address += 8192) {
            allTaken = writeImageBlock(output, block.data(), settings, address);
        }
        EXPECT_FALSE(allTaken);
        EXPECT_FALSE(output.close());
    }
}

TEST(WriterFullDisk, ASmallWriteFailsAtClose) {
    OutputStream output;
    if (!output.open("/dev/full", true)) GTEST_SKIP() << "no /dev/full";
    Bytes block(256, 0);
    // Two records of about 270 characters do not fill the buffer, so a caller that ignored close
    // would miss the loss.
    EXPECT_TRUE(writeImageBlock(output, block.data(), {true, 256, 0}, 0));  // still in the stream buffer
    EXPECT_FALSE(output.close());
}

}  // namespace
}  // namespace veldrune::image

// The OPC area pieces of the write: where an area fits, the safe save of
// pwrcur.bin, the load of a short file, and the overlay onto a bank.
#include "commands/opc_area.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/temp_dir.h"

namespace veldrune::commands {
namespace {

using Bytes = std::vector<uint8_t>;
using veldrune::testing::TempDir;

// The cases sit on both sides of each limit. An area from 0x18000 with 0x8000 bytes ends at
// 0x1FFFF, the last byte of bank 1; started one byte later, it ends at 0x20000, in bank 2. For
// 0xFFFFF000 the end, start + length, is 0 in 32 bits, so a check on that sum alone would take the
// area as inside the flash.
TEST(OpcArea, FitsOneBankOfTheFlash) {
    struct Case {
        const char* name;
        uint32_t start;
        uint32_t length;
        uint32_t flashSize;
        bool fits;
    };
    const Case cases[] = {
        {"default area", 0x1F000, 0x1000, 0x80000, true},
        {"ends at the bank end", 0x18000, 0x8000, 0x20000, true},
        {"one byte over the bank end", 0x18001, 0x8000, 0x80000, false},
        {"crosses into the next bank", 0x1FF00, 0x200, 0x80000, false},
        {"ends at the flash end", 0x7F000, 0x1000, 0x80000, true},
        {"past the flash", 0x80000, 0x1000, 0x80000, false},
        {"far past the flash, would wrap", 0xFFFFF000, 0x1000, 0x80000, false},
        {"empty area", 0x1F000, 0, 0x80000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(opcAreaFits(c.start, c.length, c.flashSize), c.fits);
    }
}

TEST(OpcArea, SumWrapsAt16Bits) {
    OpcArea area;
    // 0x8000 bytes of 0xFF add up to 0x7F8000, well past 16 bits; the expected sum is its low
    // half, 0x8000.
    area.bytes.assign(0x8000, 0xFF);
    EXPECT_EQ(area.sum(), static_cast<uint16_t>(0x8000 * 0xFF));
    area.bytes.clear();
    EXPECT_EQ(area.sum(), 0);
}

class OpcFile : public ::testing::Test {
protected:
    // The tests hand the bare file name to the code but look at dir / path, so the temp folder
    // must be the working folder before a test body runs.
    void SetUp() override { dir.enter(); }
    TempDir dir;
    const std::string path = OPC_FILE_NAME;
};

// The names in the folder: the save leaves no work file behind.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    // The iterator gives entries in no fixed order. The tests compare with a list of one name, so
    // this does not matter; a longer list would need sorting first.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
}

TEST_F(OpcFile, SaveReplacesTheFileAndLeavesNoNewFile) {
    // The old file is far longer than the five new bytes, so an overwrite that failed to shorten
    // it would show up as 0x11 bytes at the end.
    veldrune::testing::writeBytes(dir / path, Bytes(5000, 0x11));
    const Bytes area{1, 2, 3, 0xFF, 0};
    ASSERT_TRUE(saveOpcFile(path, area.data(), area.size()));
    EXPECT_EQ(veldrune::testing::readBytes(dir / path), area);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{path});
}

TEST_F(OpcFile, FailedSaveLeavesNoNewFile) {
    // The rename fails: the target is a folder. The written new file goes again.
    const Bytes area(4096, 0x00);
    std::filesystem::create_directory(dir / path);
    EXPECT_FALSE(saveOpcFile(path, area.data(), area.size()));
    EXPECT_TRUE(std::filesystem::is_directory(dir / path));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{path});
}

TEST_F(OpcFile, LoadTellsHowManyBytesArrived) {
    // The 0xEE fill shows which bytes a load touched: after a three-byte file the last five must
    // still hold it.
    Bytes buffer(8, 0xEE);
    EXPECT_EQ(loadOpcFile(path, buffer.data(), buffer.size()), 0u) << "no file";
    EXPECT_EQ(buffer, Bytes(8, 0xEE));

    veldrune::testing::writeBytes(dir / path, {9, 8, 7});
    EXPECT_EQ(loadOpcFile(path, buffer.data(), buffer.size()), 3u);
    EXPECT_EQ(buffer, (Bytes{9, 8, 7, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));

    veldrune::testing::writeBytes(dir / path, Bytes(20, 0x42));
    EXPECT_EQ(loadOpcFile(path, buffer.data(), buffer.size()), 8u) << "a longer file gives the area's length";
    EXPECT_EQ(buffer, Bytes(8, 0x42));
}

TEST(OpcLayIn, ReplacesTheImageBytesOfTheAreaOnly) {
    struct Case {
        const char* name;
        uint32_t start;
        size_t length;
    };
    const Case cases[] = {
        {"inside a bank", 0x1F000, 0x1000},
        {"whole bank", 0x20000, 0x10000},
        {"last bytes of the image", 0x3FFF0, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        image::Image image;
        image.bytes.assign(0x40000, 0x33);
        OpcArea area;
        area.start = c.start;
        // The pattern steps by 3 modulo 256 (1, 4, 7, ...), so an overlay shifted by a few bytes
        // would not match.
        for (size_t i = 0; i < c.length; ++i) area.bytes.push_back(static_cast<uint8_t>(i * 3 + 1));

        // Expected starts as a copy of the whole image, so the comparison also catches a changed
        // byte outside the area.
        Bytes expected = image.bytes;
        std::copy(area.bytes.begin(), area.bytes.end(), expected.begin() + c.start);
        layInOpcArea(image, area);
        EXPECT_EQ(image.bytes, expected);
    }
}

}  // namespace
}  // namespace veldrune::commands

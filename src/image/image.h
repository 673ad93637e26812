// The images of a run, held in memory: the bytes that W, SW and V lay into
// the flash (or UW into the drive's DRAM), read and checked once, before the
// drive is touched. Every later step takes views of it; no file is read again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace veldrune::image {

constexpr uint32_t BANK_SIZE = 64 * 1024;

// One bank of an image file, where the write takes it.
struct ImageBank {
    int name = 0;             // index of the file in fileNames
    uint32_t position = 0;    // banks before this one (a missing file counts as one)
    uint32_t address = 0;     // first address + position banks
    // The first address moved on by the further banks of the files before
    // this one: the start that the progress figure and the "Bank%d Ok!"
    // lines count from.
    uint32_t cursor = 0;
    bool firstOfFile = false;
    bool lastOfFile = false;
};

struct Image {
    // The flash (or DRAM) as the images give it, from address 0: 0xFF where
    // no image gives a byte.
    std::vector<uint8_t> bytes;
    // The banks the images fill, in the order they are written.
    std::vector<ImageBank> banks;
    uint32_t firstBank = 0;  // number of the first bank filled
    uint32_t bankCount = 0;  // banks filled, back to back from firstBank
    int names = 0;           // names of fileNames up to the last one that gives data

    // The 64 KB bank that starts at address.
    std::span<const uint8_t> bank(uint32_t address) const { return std::span(bytes).subspan(address, BANK_SIZE); }
    std::span<uint8_t> bank(uint32_t address) { return std::span(bytes).subspan(address, BANK_SIZE); }
};

}  // namespace veldrune::image

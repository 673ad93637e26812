// The image writer: appends one block of flash data to the output image.
#pragma once

#include <cstdint>

#include "image/file_streams.h"

namespace veldrune::image {

struct WriterSettings {
    bool hexImages = true;
    uint32_t blockLength = 256;   // see blockLengthFor
    uint32_t bankStart = 0;       // flash address of the bank being written
};

// Block length of the run: 2,048 for a serial flash (writeAlgorithm 2), 8,192 for
// the packet read, 256 otherwise.
uint32_t blockLengthFor(uint16_t writeAlgorithm, bool packetRead);

// Writes blockLength bytes of block as raw bytes or as hex data records of at
// most 128 bytes. False on the first write that the stream did not take whole.
bool writeImageBlock(OutputStream& output, const uint8_t* block, const WriterSettings& settings,
                     uint32_t address);

// Record texts written between and after banks of a hex image.
constexpr const char* BANK_END_RECORD = ":00000155AA\n";
constexpr const char* END_RECORD = ":00000001FF\n";

}  // namespace veldrune::image

// The image reader: fills BankBuffers from the input image stream one bank at a time.
#pragma once

#include <cstdint>

#include "image/bank_buffers.h"
#include "image/file_streams.h"

namespace veldrune::image {

// Private state of the binary reader; lives for the whole run.
struct BinaryImageState {
    int32_t fileSize = 0;
    int32_t filePosition = 0;
};

struct ReaderSettings {
    bool hexImages = true;
    bool perBankFiles = false;
    bool dramUpdate = false;   // the command is the host-to-DRAM update
    uint32_t flashSize = 0;
};

// Largest binary image size that the reader keeps: the last multiple of 64 KB
// that a signed 32-bit position can hold. A larger file is taken as this long,
// so its banks beyond the first 32,767 are not read.
constexpr int32_t MAX_BINARY_IMAGE_SIZE = 0x7FFF0000;

// Loads the next bank into slots 0 and 1. Returns 1 (last bank of the file),
// 2 (another bank follows), -1 (hex record malformed), -2 (binary file empty or
// unreadable). Calls fatalError with ERR_FORMAT or ERR_MEMORY where the format says so.
// With perBankFiles a binary file gives exactly one bank (result 1): bytes past
// its first 64 KB lie outside the bank the file stands for and are not read.
// first (or perBankFiles) marks a newly opened file: a binary one is measured
// and checked for the hex mark anew, whatever the files before it were.
int loadImageBank(InputStream& input, BankBuffers& bank, BinaryImageState& state,
                  const ReaderSettings& settings, bool first);

// Reads two hex digits of a record (either case; bit 7 of a character is
// ignored), returns the byte and adds it to checksum. End of file, the byte 0xFF
// or a character that is not a hex digit calls fatalError with ERR_FORMAT.
uint8_t readHexByte(InputStream& input, uint8_t& checksum);

}  // namespace veldrune::image

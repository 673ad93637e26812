// The OPC area that a write with /O keeps: a stretch of the flash whose bytes
// are read out before the erase (or taken from pwrcur.bin with /F), saved to
// pwrcur.bin, and laid over the image bank that covers them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/run.h"
#include "image/image.h"

namespace veldrune::commands {

constexpr const char* OPC_FILE_NAME = "pwrcur.bin";

struct OpcArea {
    uint32_t start = 0;          // flash address of bytes[0]
    std::vector<uint8_t> bytes;  // byte i holds flash address start + i

    uint16_t sum() const;        // OPCSum: the 16-bit wrapping sum of the bytes
    uint32_t bank() const { return start >> 16; }
};

// True when the area lies inside one 64 KB bank and inside the flash, so that
// it can be laid over one image bank.
bool opcAreaFits(uint32_t start, uint32_t length, uint32_t flashSize);

// Writes length bytes to a new file beside path, flushes it to the disk and
// renames it over path. On false path is as it was before and the new file is
// gone: a failure half-way never leaves a truncated file in place of a good one.
bool saveOpcFile(const std::string& path, const uint8_t* data, size_t length);

// Reads up to length bytes of path into data; returns how many arrived (0 when
// the file cannot be opened). Bytes beyond that are left as they were.
size_t loadOpcFile(const std::string& path, uint8_t* data, size_t length);

// Lays the area into the image, over whatever the images give there: the
// bytes as they will be written.
void layInOpcArea(image::Image& image, const OpcArea& area);

// Reads the area's bytes from index from on out of the flash (blocks from the
// area's start).
void readOpcFromFlash(Run& run, OpcArea& area, size_t from);

// The OPC step of a write with /O: without /F the area is read from the flash
// and saved to pwrcur.bin; when that save fails the run ends before anything
// is erased ("Save OPC to file fail", ERR_WRITE_OUTPUT). An existing
// pwrcur.bin is never lost: an area that reads wholly erased does not replace
// it (the run ends, ERR_WRITE_OUTPUT, with a line that names /F), and one
// that holds other bytes is first renamed to pwrcur-YYYYMMDD-HHMMSS.bin. With /F the area
// comes from pwrcur.bin; bytes that the file does not give ("Read OPC from
// file fail") keep what the flash holds there.
OpcArea prepareOpcArea(Run& run);

}  // namespace veldrune::commands

#include "image/image_writer.h"

#include <algorithm>
#include <string_view>

namespace veldrune::image {

namespace {

constexpr uint32_t MAX_RECORD_BYTES = 128;
constexpr char DIGITS[] = "0123456789ABCDEF";

char* putHex(char* out, uint8_t value) {
    out[0] = DIGITS[value >> 4];
    out[1] = DIGITS[value & 0x0F];
    return out + 2;
}

// One data record is formatted whole and handed to the stream in one call; a
// short count means the file took only part of it, and the partly written
// record stays in the file as it is.
bool writeHexBlock(OutputStream& output, const uint8_t* block, const WriterSettings& settings,
                   uint32_t address) {
    char record[9 + 2 * MAX_RECORD_BYTES + 3];
    uint16_t recordAddress = static_cast<uint16_t>((address & 0xFFFF) - (settings.bankStart & 0xFFFF));
    uint32_t remaining = settings.blockLength;
    const uint8_t* data = block;

    while (remaining > 0) {
        const uint8_t count = static_cast<uint8_t>(std::min(remaining, MAX_RECORD_BYTES));
        char* out = record;
        *out++ = ':';
        out = putHex(out, count);
        out = putHex(out, static_cast<uint8_t>(recordAddress >> 8));
        out = putHex(out, static_cast<uint8_t>(recordAddress));
        out = putHex(out, 0x00);
        uint8_t checksum = static_cast<uint8_t>(count + (recordAddress >> 8) + (recordAddress & 0xFF));
        recordAddress = static_cast<uint16_t>(recordAddress + count);
        for (uint32_t i = 0; i < count; ++i) {
            checksum = static_cast<uint8_t>(checksum + data[i]);
            out = putHex(out, data[i]);
        }
        out = putHex(out, static_cast<uint8_t>(-checksum));
        *out++ = '\n';
        data += count;
        remaining -= count;

        // The line end counts as one character, whatever the text stream makes of it.
        const size_t length = static_cast<size_t>(out - record);
        if (output.writeText(std::string_view(record, length)) != length) return false;
    }
    return true;
}

}  // namespace

uint32_t blockLengthFor(uint16_t writeAlgorithm, bool packetRead) {
    if (writeAlgorithm == 2) return 2048;
    if (packetRead) return 8192;
    return 256;
}

bool writeImageBlock(OutputStream& output, const uint8_t* block, const WriterSettings& settings,
                     uint32_t address) {
    if (!settings.hexImages) return output.write(block, settings.blockLength) == settings.blockLength;
    return writeHexBlock(output, block, settings, address);
}

}  // namespace veldrune::image

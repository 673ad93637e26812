// The Intel-HEX image reader. Beyond "no crash": every bank it loads from a
// whole image, written back by the image writer (its blocks that hold data)
// and read again, gives the same banks, and the second reading ends as the
// first did.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/error_code.h"
#include "fuzz_support.h"
#include "image/image.h"
#include "image/file_streams.h"
#include "image/image_reader.h"
#include "image/image_writer.h"

using namespace veldrune;

namespace {

constexpr int MAX_BANKS = 16;  // the most the flash window reaches

struct Reading {
    std::vector<std::vector<uint8_t>> banks;
    int last = 0;  // 1: end record, -1: broken record, -3: fatal error, 2: bank limit reached
};

Reading readAll(const std::string& path) {
    Reading reading;
    image::InputStream input;
    fuzz::check(input.open(path, true), "the image cannot be opened");
    std::vector<uint8_t> bank(image::BANK_SIZE);
    image::ImageReaderState state;
    image::ReaderSettings settings;
    settings.hexImages = true;
    settings.flashSize = 0x80000;
    try {
        for (int n = 0; n < MAX_BANKS; ++n) {
            std::fill(bank.begin(), bank.end(), uint8_t{0x5C});
            const int result = image::loadImageBank(
                input, std::span<uint8_t, image::BANK_SIZE>(bank.data(), image::BANK_SIZE), state, settings, n == 0);
            reading.last = result;
            if (result != 1 && result != 2) {
                fuzz::check(result == -1, "the hex reader gave a result other than 1, 2 or -1");
                break;
            }
            reading.banks.push_back(bank);
            if (result == 1) break;
        }
    } catch (const base::FatalError& error) {
        fuzz::check(error.code == base::ERR_FORMAT, "the hex reader ended with an error other than a format error");
        reading.last = -3;
    }
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MemoryFile file;
    static fuzz::MemoryFile copy;
    file.set(std::string_view(reinterpret_cast<const char*>(data), size));
    const Reading first = readAll(file.path());
    if (first.last != 1) return 0;

    {
        image::OutputStream output;
        fuzz::check(output.open(copy.path(), true), "the copy cannot be opened");
        image::WriterSettings writer;
        writer.hexImages = true;
        writer.blockLength = 256;
        for (size_t b = 0; b < first.banks.size(); ++b) {
            writer.bankStart = static_cast<uint32_t>(b) * image::BANK_SIZE;
            // Blocks of nothing but 0xFF are left out: the reader fills what no
            // record gives with 0xFF, and writing them would make every input
            // cost sixteen whole banks of text, whatever it held.
            for (uint32_t at = 0; at < image::BANK_SIZE; at += writer.blockLength) {
                const uint8_t* block = first.banks[b].data() + at;
                if (std::all_of(block, block + writer.blockLength, [](uint8_t v) { return v == 0xFF; })) continue;
                fuzz::check(image::writeImageBlock(output, block, writer, writer.bankStart + at), "the writer failed");
            }
            const char* record = b + 1 < first.banks.size() ? image::BANK_END_RECORD : image::END_RECORD;
            fuzz::check(output.writeText(record) == std::strlen(record), "the writer failed");
        }
        fuzz::check(output.close(), "the copy cannot be closed");
    }
    const Reading second = readAll(copy.path());
    fuzz::check(second.last == 1, "the written image does not read back whole");
    fuzz::check(second.banks == first.banks, "the written image reads back other banks");
    return 0;
}

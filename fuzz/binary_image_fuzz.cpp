// The binary image reader, over several files in one run as W reads its
// numbered files (perBankFiles) or one merged file. Beyond "no crash": every
// bank it loads holds the file's bytes at that bank's place, 0xFF past the end
// of the file, and a format error comes only for a file that starts with ':'
// (a hex image given as binary).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/error_code.h"
#include "fuzz_support.h"
#include "image/image.h"
#include "image/file_streams.h"
#include "image/image_reader.h"

using namespace veldrune;

namespace {

// The piece repeated up to length bytes, copied in doubling runs (a byte at a
// time would cost more than the reading it feeds).
void repeatInto(std::string& content, const std::string& piece, size_t length) {
    content.clear();
    if (piece.empty()) return;
    content.resize(length);
    size_t done = std::min(piece.size(), length);
    std::memcpy(content.data(), piece.data(), done);
    while (done < length) {
        const size_t run = std::min(done, length - done);
        std::memcpy(content.data() + done, content.data(), run);
        done += run;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Kept from one input to the next: memory files and contents that keep
    // their pages, so an input costs its reading and little else.
    static fuzz::MemoryFile files[4];
    static std::string contents[4];
    FuzzedDataProvider input(data, size);
    image::ReaderSettings settings;
    settings.hexImages = false;
    settings.perBankFiles = input.ConsumeBool();
    settings.dramUpdate = input.ConsumeBool();
    // Flash sizes of 64 KB to 1 MB; small so that images span several banks.
    settings.flashSize = image::BANK_SIZE << input.ConsumeIntegralInRange<int>(0, 4);
    const int count = input.ConsumeIntegralInRange<int>(1, 4);
    // Files are short: a bank's worth of content is made by repeating the bytes given.
    for (int f = 0; f < count; ++f) {
        const std::string piece = input.ConsumeRandomLengthString(4096);
        const size_t length = input.ConsumeIntegralInRange<size_t>(0, 3 * image::BANK_SIZE + 1);
        repeatInto(contents[f], piece, length);
        files[f].set(contents[f]);
    }

    std::vector<uint8_t> bank(image::BANK_SIZE);
    image::ImageReaderState state;
    for (int f = 0; f < count; ++f) {
        image::InputStream stream;
        fuzz::check(stream.open(files[f].path(), false), "the image cannot be opened");
        const std::string& content = contents[f];
        try {
            for (uint32_t n = 0; n < 16; ++n) {
                std::fill(bank.begin(), bank.end(), uint8_t{0x5C});
                const int result = image::loadImageBank(
                    stream, std::span<uint8_t, image::BANK_SIZE>(bank.data(), image::BANK_SIZE), state, settings, n == 0);
                if (result == -2) {
                    fuzz::check(content.empty(), "a readable file was reported unreadable");
                    break;
                }
                fuzz::check(result == 1 || result == 2, "the binary reader gave a result other than 1, 2 or -2");
                fuzz::check(!content.empty(), "an empty file was loaded");
                const size_t at = size_t{n} * image::BANK_SIZE;
                const size_t have = at < content.size() ? std::min<size_t>(image::BANK_SIZE, content.size() - at) : 0;
                fuzz::check(std::memcmp(bank.data(), content.data() + std::min(at, content.size()), have) == 0,
                            "a bank holds other bytes than the file has there");
                static const std::string erased(image::BANK_SIZE, '\xFF');
                fuzz::check(std::memcmp(bank.data() + have, erased.data(), image::BANK_SIZE - have) == 0,
                            "a bank holds other bytes than 0xFF past the file");
                if (settings.perBankFiles) fuzz::check(result == 1, "a per-bank file gave a further bank");
                if (result == 1) break;
                fuzz::check(at + image::BANK_SIZE < content.size(), "a further bank was offered past the end of the file");
            }
        } catch (const base::FatalError& error) {
            fuzz::check(error.code == base::ERR_FORMAT && !content.empty() && content[0] == ':',
                        "the binary reader failed on a file that does not start with ':'");
        }
    }
    return 0;
}

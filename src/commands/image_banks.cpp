#include "commands/image_banks.h"

#include <algorithm>
#include <string>

#include "image/image_reader.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

using base::fatalError;
using image::BANK_SIZE;

// The most banks a file may give: the byte window reaches 1 MB of flash, and
// UW's bank numbers 0-F name as much DRAM. One more is read to see that a
// file holds more.
constexpr size_t MOST_BANKS = 16;

void refuseMissingFile(Run& run, uint32_t bank, const std::string& name) {
    platform::print(run.io, "\nbank %u expects the file %s: it is missing or no ordinary file\n", bank,
                    name.c_str());
    fatalError(base::ERR_OPEN_INPUT);
}

void refuseTooManyBanks(Run& run, const std::string& name, uint32_t firstBank, uint32_t fit) {
    platform::print(run.io, "\n%s goes past the %u banks from bank %u\n", name.c_str(), fit, firstBank);
    fatalError(base::ERR_ADDRESS);
}

// The reader's settings for a file read whole: a binary image gives every
// bank it holds (the layout refuses those past the flash).
image::ReaderSettings readerSettings(const Run& run) {
    image::ReaderSettings reader;
    reader.hexImages = run.settings.hexImages != 0;
    reader.perBankFiles = run.settings.perBankFiles != 0;
    reader.dramUpdate = true;
    return reader;
}

// Every bank of the open file, up to MOST_BANKS and one more.
void readBanks(Run& run, image::InputStream& input, ImageFile& file) {
    const image::ReaderSettings reader = readerSettings(run);
    image::ImageReaderState state;
    std::vector<uint8_t> bank(BANK_SIZE);
    for (bool first = true;; first = false) {
        const std::span<uint8_t, BANK_SIZE> into(bank.data(), BANK_SIZE);
        image::BankLoad load = image::LOAD_LAST;
        try {
            load = image::loadImageBank(input, into, state, reader, first);
        } catch (const base::FatalError& broken) {
            file.failure = broken;
            return;
        }
        if (load == image::LOAD_UNREADABLE) file.failure = base::FatalError(base::ERR_READ_INPUT);
        if (load == image::LOAD_MALFORMED) file.failure = base::FatalError(base::ERR_FORMAT);
        if (file.failure) return;
        if (file.banks.size() == MOST_BANKS) {
            file.moreBanks = true;
            return;
        }
        file.banks.push_back(bank);
        if (load == image::LOAD_LAST) return;
    }
}

}  // namespace

std::vector<ImageFile> readImageFiles(Run& run, const ImageNames& names) {
    const base::RunSettings& s = run.settings;
    std::vector<ImageFile> files;
    uint32_t position = 0;
    for (int name = 0; name < names.names;) {
        ImageFile file;
        file.name = name;
        file.position = position;
        image::InputStream input;
        if (!input.open(s.fileNames[static_cast<size_t>(name)], s.hexImages != 0)) {
            if (name == 0) file.failure = base::FatalError(base::ERR_OPEN_INPUT);
            file.missing = true;
            ++position;
        } else {
            readBanks(run, input, file);
            position += static_cast<uint32_t>(file.banks.size() + (file.moreBanks ? 1 : 0));
        }
        const bool failed = file.failure.has_value();
        files.push_back(std::move(file));
        if (failed) break;
        name = names.bankTakesNameSlot ? static_cast<int>(position) : name + 1;
    }
    return files;
}

image::Image layOutImages(Run& run, const std::vector<ImageFile>& files, const ImageLimits& limits) {
    const base::RunSettings& s = run.settings;
    const uint32_t firstBank = limits.firstAddress / BANK_SIZE;
    const uint32_t fit =
        limits.endAddress > limits.firstAddress ? (limits.endAddress - limits.firstAddress) / BANK_SIZE : 0;
    // An explicit list of names, or /M<n>: every name within the flash is wanted.
    const bool countGiven = s.perBankFiles == 0 || s.multiBankFile != 0;

    image::Image image;
    image.bytes.assign(std::max(limits.endAddress, limits.firstAddress), 0xFF);
    uint32_t filled = 0;  // positions below this one hold data or a missing file
    int lastName = -1;
    for (const ImageFile& file : files) {
        if (file.missing && file.failure) throw *file.failure;
        if (file.missing) continue;
        const std::string& name = s.fileNames[static_cast<size_t>(file.name)];
        const uint32_t count = static_cast<uint32_t>(file.banks.size());
        // A bank past the flash is refused before it would be read.
        const uint32_t further = file.moreBanks || file.failure ? 1 : 0;
        if (file.position + count + further > fit) refuseTooManyBanks(run, name, firstBank, fit);
        if (file.failure) throw *file.failure;
        for (uint32_t k = 0; k < count; ++k) {
            image::ImageBank bank;
            bank.name = file.name;
            bank.position = file.position + k;
            bank.address = limits.firstAddress + bank.position * BANK_SIZE;
            bank.cursor = limits.firstAddress + (bank.position - static_cast<uint32_t>(file.name)) * BANK_SIZE;
            bank.firstOfFile = k == 0;
            bank.lastOfFile = k + 1 == count;
            std::copy(file.banks[k].begin(), file.banks[k].end(), image.bank(bank.address).begin());
            image.banks.push_back(bank);
        }
        filled = file.position + count;
        lastName = file.name;
    }
    for (const ImageFile& file : files) {
        if (file.missing && file.position < fit && (file.position < filled || countGiven))
            refuseMissingFile(run, firstBank + file.position, s.fileNames[static_cast<size_t>(file.name)]);
    }
    image.firstBank = firstBank;
    image.bankCount = filled;
    image.names = lastName + 1;
    return image;
}

void reportBanksLeftErased(Run& run, uint32_t firstBank, uint32_t endBank) {
    if (firstBank >= endBank) return;
    if (firstBank + 1 == endBank)
        platform::print(run.io, "\nbank %u left erased\n", firstBank);
    else
        platform::print(run.io, "\nbanks %u-%u left erased\n", firstBank, endBank - 1);
}

}  // namespace veldrune::commands

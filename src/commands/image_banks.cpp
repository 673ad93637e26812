#include "commands/image_banks.h"

#include <string>
#include <vector>

#include "platform/console.h"

namespace veldrune::commands {

namespace {

using base::fatalError;

constexpr uint32_t BANK = 0x10000;

void refuseMissingFile(Run& run, uint32_t bank, const std::string& name) {
    platform::print(run.io, "\nbank %u expects the file %s: it is missing or no ordinary file\n", bank,
                    name.c_str());
    fatalError(base::ERR_OPEN_INPUT);
}

void refuseTooManyBanks(Run& run, const std::string& name, uint32_t firstBank, uint32_t fit) {
    platform::print(run.io, "\n%s goes past the %u banks from bank %u\n", name.c_str(), fit, firstBank);
    fatalError(base::ERR_ADDRESS);
}

}  // namespace

image::ReaderSettings readerSettings(const Run& run, bool dramUpdate) {
    image::ReaderSettings reader;
    reader.hexImages = run.settings.hexImages != 0;
    reader.perBankFiles = run.settings.perBankFiles != 0;
    reader.dramUpdate = dramUpdate;
    reader.flashSize = run.flash.type.flashSize;
    return reader;
}

bool loadNextBank(Run& run, const image::ReaderSettings& reader, bool first) {
    switch (image::loadImageBank(run.input, run.bank, run.imageReader, reader, first)) {
        case image::LOAD_UNREADABLE: fatalError(base::ERR_READ_INPUT);
        case image::LOAD_MALFORMED: fatalError(base::ERR_FORMAT);
        case image::LOAD_MORE: return true;
        case image::LOAD_LAST: break;
    }
    return false;
}

ImageBanks checkImageBanks(Run& run, const ImageBankLimits& limits) {
    base::RunSettings& s = run.settings;
    const image::ReaderSettings reader = readerSettings(run, limits.dramUpdate);
    const image::ImageReaderState readerState = run.imageReader;
    const uint32_t firstBank = limits.firstAddress / BANK;
    const uint32_t fit = limits.endAddress > limits.firstAddress ? (limits.endAddress - limits.firstAddress) / BANK : 0;
    // An explicit list of names, or /M<n>: every name within the flash is wanted.
    const bool countGiven = s.perBankFiles == 0 || s.multiBankFile != 0;

    struct Missing {
        uint32_t position;
        int name;
    };
    std::vector<Missing> missing;
    uint32_t position = 0;  // banks from the first one
    uint32_t filled = 0;    // positions below this one hold data or a missing file
    int lastName = -1;
    for (int name = 0; name < limits.names;) {
        const std::string& fileName = s.fileNames[static_cast<size_t>(name)];
        if (!run.input.open(fileName, s.hexImages != 0)) {
            if (name == 0) fatalError(base::ERR_OPEN_INPUT);
            if (position < fit) missing.push_back({position, name});
            ++position;
            ++name;
            continue;
        }
        for (bool first = true;; first = false) {
            if (position >= fit) refuseTooManyBanks(run, fileName, firstBank, fit);
            const bool more = loadNextBank(run, reader, first);
            run.bank.freeBankBuffers();
            ++position;
            if (!more) break;
        }
        // The binary reader stops at the end of the flash; bytes past it are
        // banks that the flash cannot take.
        if (!reader.hexImages && !reader.perBankFiles && run.imageReader.binary.fileSize > run.imageReader.binary.filePosition)
            refuseTooManyBanks(run, fileName, firstBank, fit);
        run.input.close();
        filled = position;
        lastName = name;
        name = limits.bankTakesNameSlot ? static_cast<int>(position) : name + 1;
    }
    run.imageReader = readerState;

    for (const Missing& m : missing) {
        if (m.position < filled || countGiven)
            refuseMissingFile(run, firstBank + m.position, s.fileNames[static_cast<size_t>(m.name)]);
    }
    s.fileCount = static_cast<uint8_t>(lastName + 1);
    return {firstBank, filled};
}

void reportBanksLeftErased(Run& run, uint32_t firstBank, uint32_t endBank) {
    if (firstBank >= endBank) return;
    if (firstBank + 1 == endBank)
        platform::print(run.io, "\nbank %u left erased\n", firstBank);
    else
        platform::print(run.io, "\nbanks %u-%u left erased\n", firstBank, endBank - 1);
}

}  // namespace veldrune::commands

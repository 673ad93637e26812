#include "commands/image_banks.h"

#include <string>
#include <vector>

#include "commands/image_walk.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

using base::fatalError;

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

// The check's steps: every bank read; the missing files noted, an image
// with more banks than fit refused.
class BankCheck : public WalkSteps {
public:
    BankCheck(Run& run, uint32_t firstBank, uint32_t fit) : run_(run), firstBank_(firstBank), fit_(fit) {}

    void missing(const BankPlace& at) {
        if (at.position < fit_) missing_.push_back(at);
    }
    void beforeBank(const BankPlace& at) {
        if (at.position >= fit_) refuseTooManyBanks(run_, fileName(at), firstBank_, fit_);
    }
    Pass bank(const BankPlace&) { return Pass::Done; }
    void fileEnd(const BankPlace& at) {
        // The binary reader stops at the end of the flash; bytes past it are
        // banks that the flash cannot take.
        const image::BinaryImageState& binary = run_.imageReader.binary;
        if (!run_.settings.hexImages && !run_.settings.perBankFiles && binary.fileSize > binary.filePosition)
            refuseTooManyBanks(run_, fileName(at), firstBank_, fit_);
        filled_ = at.position;
        lastName_ = at.name;
    }

    const std::vector<BankPlace>& missingFiles() const { return missing_; }
    uint32_t filled() const { return filled_; }
    int lastName() const { return lastName_; }

private:
    const std::string& fileName(const BankPlace& at) const {
        return run_.settings.fileNames[static_cast<size_t>(at.name)];
    }

    Run& run_;
    uint32_t firstBank_;
    uint32_t fit_;
    std::vector<BankPlace> missing_;
    uint32_t filled_ = 0;  // positions below this one hold data or a missing file
    int lastName_ = -1;
};

ImageBanks checkImageBanks(Run& run, const ImageBankLimits& limits) {
    const base::RunSettings& s = run.settings;
    const image::ImageReaderState readerState = run.imageReader;
    const uint32_t firstBank = limits.firstAddress / image::BANK_SIZE;
    const uint32_t fit = limits.endAddress > limits.firstAddress ? (limits.endAddress - limits.firstAddress) / image::BANK_SIZE : 0;
    // An explicit list of names, or /M<n>: every name within the flash is wanted.
    const bool countGiven = s.perBankFiles == 0 || s.multiBankFile != 0;

    ImageWalk walk;
    walk.firstAddress = limits.firstAddress;
    walk.names = limits.names;
    walk.bankTakesNameSlot = limits.bankTakesNameSlot;
    walk.reader = readerSettings(run, limits.dramUpdate);
    BankCheck check(run, firstBank, fit);
    forEachImageBank(run, walk, check);
    run.imageReader = readerState;

    for (const BankPlace& m : check.missingFiles()) {
        if (m.position < check.filled() || countGiven)
            refuseMissingFile(run, firstBank + m.position, s.fileNames[static_cast<size_t>(m.name)]);
    }
    return {firstBank, check.filled(), check.lastName() + 1};
}

void reportBanksLeftErased(Run& run, uint32_t firstBank, uint32_t endBank) {
    if (firstBank >= endBank) return;
    if (firstBank + 1 == endBank)
        platform::print(run.io, "\nbank %u left erased\n", firstBank);
    else
        platform::print(run.io, "\nbanks %u-%u left erased\n", firstBank, endBank - 1);
}

}  // namespace veldrune::commands

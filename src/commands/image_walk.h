// The image banks of a run, walked in the order in which W, SW and UW lay
// them into the flash or the drive's DRAM (also used by V, which compares
// them with the flash, and by the check that reads them all first).
#pragma once

#include <cstdint>

#include "base/error_code.h"
#include "commands/run.h"
#include "commands/image_banks.h"
#include "commands/opc_area.h"
#include "image/image_reader.h"
#include "platform/console.h"

namespace veldrune::commands {

// How a step of a walk ended; anything but Done ends the walk.
enum class Pass { Done, EraseFailed, ProgramFailed, VerifyFailed };

// A whole bank from address on lies inside the flash: the chip decodes an
// address beyond its end as one near its start.
inline bool bankInFlash(const Run& run, uint32_t address) {
    return uint64_t{address} + image::BANK_SIZE <= run.flash.type.flashSize;
}

// Where a walk over the image banks stands.
struct BankPlace {
    int name = 0;           // index of the file in fileNames
    uint32_t position = 0;  // banks before this one (a file that is missing counts as one)
    uint32_t address = 0;   // firstAddress + position banks
    // firstAddress moved on by the further banks of the files so far: the
    // start that the progress figure and the "Bank%d Ok!" lines count from.
    uint32_t cursor = 0;
};

struct ImageWalk {
    uint32_t firstAddress = 0;  // address of the first bank
    int names = 0;              // names of fileNames to walk
    // UW: a file of k banks takes its own name slot and the k - 1 after it,
    // whose names are never opened. W and SW open the next name instead.
    bool bankTakesNameSlot = false;
    image::ReaderSettings reader;
};

// The steps of a walk; a walker overrides those it needs. Anything but
// Pass::Done from a step ends the walk.
struct WalkSteps {
    // The bank at place may be walked; false ends the walk (W: past the flash).
    bool within(const BankPlace&) { return true; }
    // The file of place cannot be opened (never the first: that ends the run).
    void missing(const BankPlace&) {}
    Pass fileStart(const BankPlace&) { return Pass::Done; }
    // Before the bank of place is loaded.
    void beforeBank(const BankPlace&) {}
    // Between two banks of one file, place being the second.
    Pass nextBank(const BankPlace&) { return Pass::Done; }
    // After the last bank of a file, place being the position after it.
    void fileEnd(const BankPlace&) {}
};

// The run's image banks in the order the write takes them: file after file,
// bank after bank, each bank at the next position. A later file that cannot
// be opened is skipped (its bank stays as it was); the first ends the run
// (ERR_OPEN_INPUT), and so does a malformed or unreadable image. Each bank is
// loaded into run.bank for the bank step, and released after it.
template <class Steps>
Pass forEachImageBank(Run& run, const ImageWalk& walk, Steps& steps) {
    const base::RunSettings& s = run.settings;
    BankPlace at;
    auto place = [&walk, &at] {
        at.address = walk.firstAddress + at.position * image::BANK_SIZE;
        at.cursor = walk.firstAddress + (at.position - static_cast<uint32_t>(at.name)) * image::BANK_SIZE;
    };
    auto nextName = [&walk, &at] {
        at.name = walk.bankTakesNameSlot ? static_cast<int>(at.position) : at.name + 1;
    };
    while (at.name < walk.names) {
        place();
        if (!steps.within(at)) break;
        if (!run.input.open(s.fileNames[static_cast<size_t>(at.name)], s.hexImages != 0)) {
            if (at.name == 0) base::fatalError(base::ERR_OPEN_INPUT);
            steps.missing(at);
            ++at.position;
            nextName();
            continue;
        }
        Pass step = steps.fileStart(at);
        if (step != Pass::Done) return step;
        for (bool first = true;; first = false) {
            steps.beforeBank(at);
            const bool more = loadNextBank(run, walk.reader, first);
            step = steps.bank(at);
            run.bank.freeBankBuffers();
            if (step != Pass::Done) return step;
            ++at.position;
            place();
            if (!more || !steps.within(at)) break;
            step = steps.nextBank(at);
            if (step != Pass::Done) return step;
        }
        steps.fileEnd(at);
        run.input.close();
        nextName();
    }
    return Pass::Done;
}

// The walk of W and V: the banks from startAddress, names file after file.
inline ImageWalk writeWalk(const Run& run, int names) {
    ImageWalk walk;
    walk.firstAddress = run.settings.startAddress;
    walk.names = names;
    walk.reader = readerSettings(run);
    return walk;
}

// The OPC area must lie in one bank of the flash, so that one image bank
// takes it whole.
inline void checkOpcArea(Run& run) {
    const base::RunSettings& s = run.settings;
    if (opcAreaFits(s.opcStart, s.opcLength, run.flash.type.flashSize)) return;
    platform::print(run.io, "\nOPC area %X-%X does not lie in one bank of the flash\n", s.opcStart,
                    s.opcStart + s.opcLength - 1);
    base::fatalError(base::ERR_ADDRESS);
}

}  // namespace veldrune::commands

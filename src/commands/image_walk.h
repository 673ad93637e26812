// The image banks of a run, walked in the order in which W lays them into the
// flash (also used by V, which compares them with the flash).
#pragma once

#include <cstdint>

#include "base/error_code.h"
#include "commands/run.h"
#include "commands/image_banks.h"
#include "commands/opc_area.h"
#include "image/image_reader.h"
#include "platform/console.h"

namespace veldrune::commands {

constexpr uint32_t BANK = 0x10000;

// How a step of a walk ended; anything but Done ends the walk.
enum class Pass { Done, EraseFailed, ProgramFailed, VerifyFailed };

// A whole bank from address on lies inside the flash: the chip decodes an
// address beyond its end as one near its start.
inline bool bankInFlash(const Run& run, uint32_t address) {
    return uint64_t{address} + BANK <= run.flash.type.flashSize;
}

// The run's image banks in the order the write takes them: file after file,
// bank after bank, the address of file j being startAddress + j banks with
// startAddress moved on by the further banks of a file. A later file that
// cannot be opened is skipped (its bank stays as the erase left it); banks
// that would lie beyond the flash are left out. The walker's steps:
//   fileStart(address)  before the first bank of each file;
//   bank(address)       with the bank loaded into run.bank;
//   nextBank(address)   between two banks of one file (startAddress moved on).
template <class Steps>
Pass walkImageBanks(Run& run, Steps& steps) {
    using base::fatalError;
    base::RunSettings& s = run.settings;
    const image::ReaderSettings reader = readerSettings(run);
    for (int j = 0; j < s.fileCount; ++j) {
        uint32_t address = s.startAddress + static_cast<uint32_t>(j) * BANK;
        if (!bankInFlash(run, address)) break;
        if (!run.input.open(s.fileNames[j], s.hexImages != 0)) {
            if (j == 0) fatalError(base::ERR_OPEN_INPUT);
            continue;
        }
        Pass step = steps.fileStart(address);
        if (step != Pass::Done) return step;
        for (bool first = true;; first = false) {
            const bool more = loadNextBank(run, reader, first);
            step = steps.bank(address);
            run.bank.freeBankBuffers();
            if (step != Pass::Done) return step;
            address += BANK;
            if (!more || !bankInFlash(run, address)) break;
            s.startAddress += BANK;
            step = steps.nextBank(address);
            if (step != Pass::Done) return step;
        }
        run.input.close();
    }
    return Pass::Done;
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

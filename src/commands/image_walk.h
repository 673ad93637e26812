// The banks of a run's Image, walked in the order in which W, SW and UW lay
// them into the flash or the drive's DRAM (also by V, which compares them
// with the flash).
#pragma once

#include <cstdint>

#include "base/error_code.h"
#include "commands/opc_area.h"
#include "commands/run.h"
#include "image/image.h"
#include "platform/console.h"

namespace veldrune::commands {

// How a step of a walk ended; anything but Done ends the walk.
enum class Pass { Done, EraseFailed, ProgramFailed, VerifyFailed };

using image::ImageBank;

// The steps of a walk; a walker overrides those it needs and gives
// Pass bank(const ImageBank&, std::span<const uint8_t> bytes). Anything but
// Pass::Done from a step ends the walk.
struct WalkSteps {
    Pass fileStart(const ImageBank&) { return Pass::Done; }
    // Before the bank is taken.
    void beforeBank(const ImageBank&) {}
    // Between two banks of one file, the bank given being the second.
    Pass nextBank(const ImageBank&) { return Pass::Done; }
};

// The image's banks in the order the write takes them: file after file, bank
// after bank.
template <class Steps>
Pass forEachImageBank(const image::Image& image, Steps& steps) {
    for (size_t i = 0; i < image.banks.size(); ++i) {
        const ImageBank& at = image.banks[i];
        Pass step = Pass::Done;
        if (at.firstOfFile) step = steps.fileStart(at);
        else step = steps.nextBank(at);
        if (step != Pass::Done) return step;
        steps.beforeBank(at);
        step = steps.bank(at, image.bank(at.address));
        if (step != Pass::Done) return step;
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

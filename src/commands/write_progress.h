// The overall figures of a write, drawn on a terminal beside the fixed
// percentage of the phase: the bank of how many, the share of the whole
// write done, the rate and the time left. Only where the console redraws in
// place: a pipe or a file gets the phase lines alone, one per phase.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace veldrune::commands {

// The figures for a share of the write done: index of the bank being written
// (from 0) of bankCount, share in thousandths, bytes programmed and the
// milliseconds since the first bank began. The time left and the rate are
// left out until a second has passed.
std::string overallText(uint32_t index, uint32_t bankCount, uint32_t perMille, uint64_t programmed,
                        uint64_t elapsedMs);

class WriteProgress {
public:
    WriteProgress(platform::Platform& io, uint32_t bankCount);

    // The bank that is about to be written, counted from 0 among those written.
    void startBank(uint32_t index);
    // So many bytes of the current bank are programmed, or read back.
    void programmed(uint32_t bytesInBank);
    void verified(uint32_t bytesInBank);
    // The figures go from the line (its phase ends); the cursor stays.
    void clear();

private:
    void draw();

    platform::Platform& io_;
    bool shown_;
    uint32_t bankCount_;
    uint32_t index_ = 0;
    uint32_t programmedInBank_ = 0;
    uint32_t verifiedInBank_ = 0;
    bool started_ = false;
    uint64_t startMs_ = 0;
    uint64_t drawnMs_ = 0;
    uint32_t drawnPerMille_ = UINT32_MAX;
    size_t width_ = 0;  // characters of the figures on the line now
};

}  // namespace veldrune::commands

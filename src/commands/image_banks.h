// The check pass of the commands that put images into the flash (W, SW, V)
// or into the drive's DRAM (UW). It reads every image file once, before the
// drive is touched, and lays the banks out as the write will take them into
// one Image; every refusal is made here, so that a run the flash cannot take
// whole ends while the flash still holds what it held, and V refuses exactly
// what W refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "commands/run.h"
#include "image/image.h"

namespace veldrune::commands {

// How the run's names give their banks.
struct ImageNames {
    int names = 0;  // names of fileNames to look at
    // UW: a file of k banks takes its own name slot and the k - 1 after it,
    // whose names are never opened. W, SW and V open the next name instead.
    bool bankTakesNameSlot = false;
};

// One image file as read: its banks, or nothing when it could not be opened.
struct ImageFile {
    int name = 0;       // index in fileNames
    uint32_t position = 0;  // banks before its first (a missing file counts as one)
    bool missing = false;
    std::vector<std::vector<uint8_t>> banks;  // BANK_SIZE bytes each
    // The file holds more banks than any flash or DRAM the tool writes: the
    // banks past them are not read, and the file is refused when laid out.
    bool moreBanks = false;
    // Why the file could not be read on after its banks (a first file that
    // cannot be opened, a malformed or unreadable image): the reading stops
    // there, and the layout refuses the run when it comes to this file, in
    // the order in which the write would have met the fault.
    std::optional<base::FatalError> failure;
};

// Every image file of the run, read before the drive is touched, up to the
// first file that cannot be read on.
std::vector<ImageFile> readImageFiles(Run& run, const ImageNames& names);

struct ImageLimits {
    uint32_t firstAddress = 0;  // address of the first bank the images fill
    uint32_t endAddress = 0;    // first address past the banks they may fill: the flash's (or DRAM's) size
};

// The limits of W and V: the banks from the start bank to the end of the flash.
inline ImageLimits flashLimits(const Run& run) { return {run.settings.startAddress, run.flash.type.flashSize}; }

// Lays the files out from firstAddress and refuses, each with a line that
// says why:
//   - a first image that cannot be opened (ERR_OPEN_INPUT), a malformed or
//     unreadable image (ERR_FORMAT, ERR_READ_INPUT);
//   - a bank left without data below a bank that gets data, or a missing file
//     of a count the user gave (an explicit file list or /M<n>), naming the
//     bank and the file it expected (ERR_OPEN_INPUT);
//   - an image with more banks than fit between firstAddress and endAddress,
//     a binary image with bytes past them included (ERR_ADDRESS).
image::Image layOutImages(Run& run, const std::vector<ImageFile>& files, const ImageLimits& limits);

// "banks 4-7 left erased" (or "bank 7 ...") for the banks [first, end) that
// an erase took and no image filled; nothing for an empty range.
void reportBanksLeftErased(Run& run, uint32_t firstBank, uint32_t endBank);

}  // namespace veldrune::commands

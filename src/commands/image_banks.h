// The check pass of the commands that put images into the flash (W, SW, UW):
// every bank of every image file is read as the write will read it, before
// anything is erased or sent, so that a run the flash cannot take whole ends
// while the flash still holds what it held.
#pragma once

#include <cstdint>

#include "commands/run.h"
#include "image/image_reader.h"

namespace veldrune::commands {

// The reader settings of the run's images.
image::ReaderSettings readerSettings(const Run& run, bool dramUpdate = false);

// Loads the next bank of the open image into run.bank; true when another bank
// of the file follows. A malformed image ends the run (ERR_FORMAT), an
// unreadable one too (ERR_READ_INPUT).
bool loadNextBank(Run& run, const image::ReaderSettings& reader, bool first);

struct ImageBankLimits {
    uint32_t firstAddress = 0;  // address of the first bank the images fill
    uint32_t endAddress = 0;    // first address past the banks they may fill
    int names = 0;              // names of fileNames to look at
    // UW: a file of k banks takes its own name slot and the k - 1 after it,
    // whose names are never opened. W and SW open the next name instead.
    bool bankTakesNameSlot = false;
    bool dramUpdate = false;
};

struct ImageBanks {
    uint32_t firstBank = 0;  // number of the first bank filled
    uint32_t bankCount = 0;  // banks filled, back to back from firstBank
    int names = 0;           // names of fileNames up to the last one that gives data
};

// Walks every image bank of the run and refuses, each with a line that says
// why and before anything is touched:
//   - a first image that cannot be opened (ERR_OPEN_INPUT);
//   - a bank left without data below a bank that gets data, or a missing file
//     of a count the user gave (an explicit file list or /M<n>), naming the
//     bank and the file it expected (ERR_OPEN_INPUT);
//   - an image with more banks than fit between firstAddress and endAddress,
//     a binary image with bytes past them included (ERR_ADDRESS);
//   - a malformed or unreadable image (ERR_FORMAT, ERR_READ_INPUT).
// Afterwards the binary reader starts again from the state it had.
ImageBanks checkImageBanks(Run& run, const ImageBankLimits& limits);

// "banks 4-7 left erased" (or "bank 7 ...") for the banks [first, end) that
// an erase took and no image filled; nothing for an empty range.
void reportBanksLeftErased(Run& run, uint32_t firstBank, uint32_t endBank);

}  // namespace veldrune::commands

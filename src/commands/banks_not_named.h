// After a change of some banks, the whole flash read back once more: the banks
// written still hold the image (a later erase, wider than the flash-type row
// says, may have taken one after its own read-back), and the banks the run did
// not name still hold what the backup read from them before the change (the
// same erase, or a part taken for another, takes them unseen).
#pragma once

#include <cstdint>
#include <vector>

#include "commands/run.h"
#include "image/image.h"

namespace veldrune::commands {

// Reads every bank the image fills back and compares it with the image; a
// difference prints "bank <n> differs from the image at <address>" for each
// such bank. True when one differs.
bool writtenBanksDiffer(Run& run, const image::Image& image);

// Reads every bank outside [namedStart, namedEnd) back and compares it with
// before (the whole chip as the backup read it; nothing is checked when it is
// empty). The OPC area of a run with /O is left out: the run restores it
// itself. A difference prints "bank <n> differs from the backup at <address>"
// for each such bank. True when one differs.
bool banksNotNamedDiffer(Run& run, const std::vector<uint8_t>& before, uint32_t namedStart, uint32_t namedEnd);

// Ends the run with ERR_VERIFY when differs, after a line that says where the
// banks named above hold what they held.
void endWhenBanksDiffer(Run& run, bool differs);

}  // namespace veldrune::commands

// The erase units of a chip: the stretches that one erase takes. A JEDEC
// chip erases its sectors (the type row's sector size, or the unequal
// sectors of a boot-block part); a page-write chip and a serial flash
// replace a whole page (its sector) each time one is written; the
// ICE28LF010 erases 128-byte blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "flash/erase.h"
#include "flash/flash_state.h"

namespace veldrune::flash {

// The units that cover the whole chip, in address order; empty for a chip
// that is only ever erased whole (or whose row gives no usable unit).
std::vector<FlashRange> eraseUnits(const FlashState& flash);

}  // namespace veldrune::flash

// After a change of some banks: the banks the run did not name still hold
// what the backup read from them before the change. An erase unit wider than
// the flash-type row says (or a part taken for another) takes them unseen.
#pragma once

#include <cstdint>
#include <vector>

#include "commands/run.h"

namespace veldrune::commands {

// Reads every bank outside [namedStart, namedEnd) back and compares it with
// before (the whole chip as the backup read it; nothing is checked when it is
// empty). The OPC area of a run with /O is left out: the run restores it
// itself. A difference prints "bank <n> differs from the backup at <address>"
// for each bank that differs and ends the run with ERR_VERIFY; a bank that
// cannot be read ends it with ERR_READ_FLASH.
void checkBanksNotNamed(Run& run, const std::vector<uint8_t>& before, uint32_t namedStart, uint32_t namedEnd);

}  // namespace veldrune::commands

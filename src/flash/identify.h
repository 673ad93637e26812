// Finding out which flash ROM the drive carries and how it is written.
#pragma once

#include <string>

#include "flash/flash_state.h"
#include "link/link.h"

namespace veldrune::flash {

struct IdentifyOptions {
    bool checkAndUnlock = false;   // report ID bytes and protection, unlock a W29C040
    bool stSerialFlash = false;    // a serial flash is the ST part, not the SST part
    std::string typeFilePath;
};

// True when FlashState holds the identified chip (type, writeAlgorithm,
// pageSize); false when no chip could be identified or an access failed.
// An unopenable flash-type file ends the run (ERR_TYPE_FILE).
bool identifyFlash(link::Link& link, FlashState& flash, const IdentifyOptions& options);

}  // namespace veldrune::flash

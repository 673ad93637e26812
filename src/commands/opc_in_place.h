// W /O ... /F where no bank written (nor a chip erase) covers the OPC area:
// the area the user asked to restore is put into the flash where it is, and
// read back, or the run says why it cannot be.
#pragma once

#include "commands/opc_area.h"
#include "commands/run.h"

namespace veldrune::commands {

// Compares the area in the flash with area.bytes; when they differ, writes
// the area without touching a byte outside it: a page-write chip rewrites the
// pages that hold it with their other bytes as read, a byte-program chip
// programs the area when no bit must go from 0 to 1. Prints "OPC area
// <start>-<end> written" after a read-back equal to the area. False, with
// nothing written, when the chip would have to erase bytes outside the area
// (a serial flash, a programmed byte that must be erased). A page that cannot
// be written ends the run with ERR_WRITE_FLASH, a read-back that differs with
// ERR_VERIFY.
bool writeOpcAreaInPlace(Run& run, const OpcArea& area);

// After writeOpcAreaInPlace gave false and the rest of the flash was found as
// it should be: ends the flash change (the images are in, the journal goes)
// with a line that says why the area is not there, and ERR_VERIFY.
[[noreturn]] void endWithOpcAreaNotWritten(Run& run, const OpcArea& area);

}  // namespace veldrune::commands

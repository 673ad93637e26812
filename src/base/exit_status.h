// Every status the process can end with, in one list. A fatal error ends
// with 255 - code (240..255, base/error_code.h); every other status is named
// here and nowhere else.
#pragma once

#include "base/error_code.h"

namespace veldrune::base {

constexpr int STATUS_OK = 0;               // the command ran to its end (C too)
constexpr int STATUS_NO_DRIVE = 1;         // the scan found no ATAPI drive ("No Drive Detected")
constexpr int STATUS_MENU_LEFT = 2;        // Esc (or the end of piped input) at the drive menu; no "y" to a write without a command word
constexpr int STATUS_USAGE = 3;            // the command line was not acceptable
constexpr int STATUS_REFUSED = 4;          // the drive cannot be flashed this way (also: no packet device)
constexpr int STATUS_NOT_AVAILABLE = 5;    // the command is not part of this version
constexpr int STATUS_NO_HARDWARE = 6;      // no port access on this host
constexpr int STATUS_MACHINE_FILE = 7;     // the simulated machine could not be built or saved
constexpr int STATUS_UNEXPECTED_FAULT = 8; // a failure that is none of the sixteen error codes
// A drive named by its kernel device that cannot be used; one line says why.
constexpr int STATUS_NO_DEVICE = 9;        // the device cannot be opened: there is none
constexpr int STATUS_NO_PERMISSION = 10;   // no permission to open it or to send a command
constexpr int STATUS_NOT_MMC = 11;         // it is not an optical (MMC) drive
constexpr int STATUS_DEVICE_GONE = 12;     // it went away during the run (unplugged)
constexpr int STATUS_FINISH_FIRST = 13;    // the journal of an interrupted run must be dealt with first
constexpr int STATUS_DRIVE_BUSY = 14;      // another run of the tool uses the drive (its lock is taken)
constexpr int STATUS_POWER_CUT = 137;      // the simulated PC's power was cut (as a process killed by signal 9)

// Process status of a fatal error: 255 - code.
constexpr int fatalStatus(ErrorCode code) { return 255 - static_cast<int>(code); }

}  // namespace veldrune::base

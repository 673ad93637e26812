// The command line of one run: drive, command word, options and image file list.
//
//   veldrune [drive 1-4] [command word] [options] <file list>
//
// The last argument is never read as an option; it always belongs to the file
// list, and a line whose last argument is an option word has none (failure).
// An argument with a "/" after its first character is a path, never an option.
// The rules about the first file name ("BIN" in it, 12 characters, where the
// bank digit goes) look at the file's own name, not at the folders before it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "platform/platform.h"

namespace veldrune::app {

using namespace veldrune::base;

enum class ParseResult {
    Failure,  // not acceptable: the caller prints the usage text
    Success,  // settings and current drive are set
    Refusal,  // the drive cannot be flashed this way; the message was printed
};

// Finds the drive when the command line does not give it by number; sets
// currentDrive or ends the run (throws RunExit).
using DriveChooser = std::function<void(platform::Platform&, DriveEntry&)>;

// Reads the whole command line (args[0] is the program path) into settings and
// currentDrive. Prints the port line once the drive is known, and the refusal
// message. The byte access pair is chosen by the caller after Success, from
// currentDrive.sataStyle. May throw RunExit (drive scan), or std::bad_alloc
// while building numbered names (the app layer ends the run with ERR_MEMORY).
ParseResult parseCommandLine(platform::Platform& io, const std::vector<std::string>& args,
                             RunSettings& settings, DriveEntry& currentDrive);

// The same, with the drive scan given by the caller (the plain form uses
// discovery::scanAndChooseDrive).
ParseResult parseCommandLine(platform::Platform& io, const std::vector<std::string>& args,
                             RunSettings& settings, DriveEntry& currentDrive,
                             const DriveChooser& chooseDrive);

// The command words and option words that parseCommandLine knows, as the
// usage text writes them (upper case; /A and /M<n> with their number left out,
// /M once for both of its forms), for the manual page and its test.
std::vector<std::string> knownCommandWords();
std::vector<std::string> knownOptionWords();

// Value of one character of an OPC hex number. Never rejects a character:
// blank and '-' count 0, 'A'..'F' and 'a'..'f' 10..15, anything else c - '0',
// all taken as a signed 8-bit character and kept to 8 bits.
uint8_t hexDigitValue(char c);

}  // namespace veldrune::app

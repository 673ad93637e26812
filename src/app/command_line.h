// The command line of one run, resolved against the machine: the words read
// (app/command_words.h), the file names built and checked, the drive taken or
// found. In two steps, so that nothing of a line that is refused, or whose
// input files are missing, ever reaches a port:
//   1. readCommandLine: the words, the file names and the input files; no
//      port is touched;
//   2. resolveDrive: the drive taken from the number or found by the scan,
//      the port line printed, the drives that cannot be flashed this way
//      refused.
// The rules about the first file name ("BIN" in it, 12 characters, where the
// bank digit goes) look at the file's own name, not at the folders before it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/command_words.h"
#include "base/settings.h"
#include "discovery/drive_menu.h"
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
using DriveChooser = std::function<discovery::DriveChoiceEnd(platform::Platform&, DriveEntry&)>;

// Step 1: reads the words into line and settings (fileNames built from the
// file words). Prints the refusal line of a line that is not acceptable
// (Failure), and the device line and refusal of a kernel device (Refusal).
// Every input file the command reads must be there and readable: otherwise
// throws FatalError(ERR_OPEN_INPUT) with a line that names the file, before
// any port is touched. Numbered names (no count given) need only the first.
ParseResult readCommandLine(platform::Platform& io, const std::vector<std::string>& args, CommandLine& line,
                            RunSettings& settings);

// Step 2: sets currentDrive from the line (the number, or the scan through
// chooseDrive), prints the port line and refuses a drive on a controller that
// cannot be flashed this way. A kernel device has no drive entry: Success.
ParseResult resolveDrive(platform::Platform& io, const CommandLine& line, const RunSettings& settings,
                         DriveEntry& currentDrive, const DriveChooser& chooseDrive);

// Both steps, the drive found by discovery::scanAndChooseDrive when the
// line names none.
ParseResult parseCommandLine(platform::Platform& io, const std::vector<std::string>& args,
                             RunSettings& settings, DriveEntry& currentDrive);
ParseResult parseCommandLine(platform::Platform& io, const std::vector<std::string>& args,
                             RunSettings& settings, DriveEntry& currentDrive,
                             const DriveChooser& chooseDrive);

// The file names of the run made from the file words: numbered from the first
// (one per bank) where that applies, falling back to the words themselves for
// W, UW and V when the first numbered file is not there (fileExists) and no
// count was given. Empty when the names are fine; otherwise the line that
// names a word the command would not use.
std::string buildFileNames(const CommandLine& line, RunSettings& settings,
                           const std::function<bool(const std::string&)>& fileExists);

}  // namespace veldrune::app

// The words of a command line, read without a machine: which drive the line
// names, its command, its options and its file list as written. Nothing here
// touches a port, the console or a file; what needs the machine (the drive
// scan, whether a numbered file exists) is left to the resolution
// (app/command_line.h).
//
//   veldrune [drive 1-4 | /dev/...] [command word] [options] <file list>
//
// A line either means one thing or is refused with one line that names the
// word at fault (the caller prints it before the usage text):
//   - a first word that begins with a number and is no drive 1 to 4;
//   - a word that begins with "-" (other than --help and --version, which ask
//     for the help and the version wherever they stand);
//   - a misspelt command word (read, write, erase, help, ...);
//   - an unknown option, an option after the first file name, an option as
//     the last word (the line then has no file list), /O without its start and
//     length, an OPC length above 8000h, a bank of /A or a count of /M<n> that
//     is no number;
//   - words after C, which takes no options and no files;
//   - more than four file names;
//   - /O with E, which writes nothing back.
// The last word is never read as an option. An argument with a "/" after its
// first character is a path, never an option.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/settings.h"

namespace veldrune::app {

using namespace veldrune::base;

enum class LineVerdict : uint8_t {
    Run,      // a line to run
    Usage,    // not acceptable: the refusal line (when there is one), then the usage text
    Help,     // --help: the banner and the usage text, status 0
    Version,  // --version: the version line, status 0
};

enum class DriveChoice : uint8_t {
    Scan,          // no drive word: the drives are found by the scan
    Number,        // 1 to 4: a legacy channel position
    KernelDevice,  // /dev/...: a drive reached through the kernel
};

struct CommandLine {
    LineVerdict verdict = LineVerdict::Usage;
    // The line that names the word at fault; empty for a line that is too
    // short to say more than the usage text does.
    std::string refusal;

    DriveChoice drive = DriveChoice::Scan;
    uint8_t driveNumber = 0;   // 1..4 with DriveChoice::Number
    std::string kernelDevice;  // with DriveChoice::KernelDevice

    std::string commandWord = "w";  // the command word as the table writes it (lower case)
    bool commandGiven = false;      // false: no command word, W by default
    bool sataOption = false;        // /SATA: the drive is read SATA-style
    bool bankCountGiven = false;    // /M<n>: the numbered files are a count the user gave

    // Everything the words set; fileNames and fileCount are left to the
    // resolution, which builds them from fileWords.
    RunSettings settings;
    // The file list as written: the first name and the words after it.
    std::vector<std::string> fileWords;
};

// Reads the whole command line (args[0] is the program path).
CommandLine parseCommandWords(const std::vector<std::string>& args);

// The command words and option words that the parse knows, as the usage text
// writes them (upper case; /A and /M<n> with their number left out, /M once
// for both of its forms), for the manual page and its test.
std::vector<std::string> knownCommandWords();
std::vector<std::string> knownOptionWords();

// Value of one character of an OPC hex number. Never rejects a character:
// blank and '-' count 0, 'A'..'F' and 'a'..'f' 10..15, anything else c - '0',
// all taken as a signed 8-bit character and kept to 8 bits.
uint8_t hexDigitValue(char c);

}  // namespace veldrune::app

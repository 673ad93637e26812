#include "app/command_words.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "base/file_names.h"

namespace veldrune::app {

namespace {

constexpr uint32_t MAX_OPC_LENGTH = 0x8000;
constexpr uint32_t SR_FLASH_SIZE = 0x20000;
constexpr size_t MERGED_NAME_LENGTH = 12;
constexpr size_t MAX_LISTED_NAMES = 4;

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

bool containsNoCase(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (size_t at = 0; at + word.size() <= text.size(); ++at) {
        if (equalsNoCase(text.substr(at, word.size()), word)) return true;
    }
    return false;
}

std::string upperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
}

// The value of a string of decimal digits, or `above` when it is larger.
uint32_t decimalUpTo(std::string_view digits, uint32_t above) {
    uint32_t value = 0;
    for (char c : digits) {
        value = value * 10u + static_cast<uint32_t>(c - '0');
        if (value > above) return above;
    }
    return value;
}

// An OPC number: every character counts, in unsigned 32-bit arithmetic.
uint32_t readOpcNumber(std::string_view text) {
    uint32_t value = 0;
    for (char c : text) value = value * 16u + hexDigitValue(c);
    return value;
}

// A first word that a number begins (after blanks, with a sign) is meant as
// a drive.
bool beginsWithNumber(std::string_view word) {
    size_t i = 0;
    while (i < word.size() && isBlank(word[i])) ++i;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
    return i < word.size() && isDigit(word[i]);
}

// The drive 1..4 that the word names, or 0: blanks, a "+" and digits only.
uint8_t driveNumberOf(std::string_view word) {
    size_t i = 0;
    while (i < word.size() && isBlank(word[i])) ++i;
    if (i < word.size() && word[i] == '+') ++i;
    const std::string_view digits = word.substr(i);
    if (!allDigits(digits)) return 0;
    const uint32_t n = decimalUpTo(digits, 5);
    return n >= 1 && n <= 4 ? static_cast<uint8_t>(n) : 0;
}

// A drive named by its kernel device takes the place of the drive number.
bool isKernelDevicePath(std::string_view arg) { return arg.size() > 5 && arg.substr(0, 5) == "/dev/"; }

struct CommandWord {
    const char* word;
    Command command;
    bool mergedFile;     // multiBankFile = 1, perBankFiles = 0
    bool checkOnly;      // check and unlock; no options and no files follow
    uint32_t flashSize;  // flash size to assume, 0 = from identification
};

constexpr CommandWord COMMAND_WORDS[] = {
    {"r", CMD_READ, true, false, 0},
    {"w", CMD_WRITE, false, false, 0},
    {"e", CMD_ERASE, false, false, 0},
    {"c", CMD_READ, false, true, 0},
    {"ur", CMD_PACKET_READ, true, false, 0},
    {"uw", CMD_DRAM_UPDATE, false, false, 0},
    {"dr", CMD_DSP_READ, true, false, 0},
    {"dw", CMD_DSP_WRITE, true, false, 0},
    {"sr", CMD_READ, false, false, SR_FLASH_SIZE},
    {"sw", CMD_ICE_WRITE, false, false, 0},
    {"v", CMD_VERIFY, false, false, 0},
};

// Words that are a command spelt out, never a file a user means: in the place
// of the command word they would be taken as the image of a write.
constexpr const char* SPELT_OUT_COMMANDS[] = {"help",   "read",   "write", "erase",   "check",
                                              "verify", "update", "dump",  "version", "usage"};

std::string commandList() {
    std::string list;
    for (const CommandWord& entry : COMMAND_WORDS) list += (list.empty() ? "" : " ") + upperAscii(entry.word);
    return list;
}

enum class Option { None, Bank, Timing, Binary, Merged, Numbered, AutoPage, Check, Sata, St, Sst, Opc, NoBackup, DryRun, Differential };

// The option words, each compared with the whole argument.
struct OptionWord {
    const char* word;
    Option option;
};

constexpr OptionWord OPTION_WORDS[] = {
    {"/T", Option::Timing}, {"/B", Option::Binary}, {"/M", Option::Merged}, {"/U", Option::AutoPage},
    {"/C", Option::Check},  {"/SATA", Option::Sata}, {"/ST", Option::St},    {"/SST", Option::Sst},
    {"/O", Option::Opc},    {"/NOBACKUP", Option::NoBackup},
    {"/DRYRUN", Option::DryRun}, {"/D", Option::Differential},
};

// The word after the OPC length of /O.
constexpr const char* OPC_FROM_FILE = "/F";

// A "/" word with no further "/": an option, or a mistyped one. A further "/"
// makes it a path (/mnt/..., /media/...).
bool isSlashWord(std::string_view arg) {
    return arg.size() >= 2 && arg[0] == '/' && arg.find('/', 1) == std::string_view::npos;
}

bool isDashWord(std::string_view arg) { return !arg.empty() && arg[0] == '-'; }

// What an argument is as an option. /A takes its number in the same argument,
// and so does /M<n> (tested after /M alone).
Option optionOf(std::string_view arg) {
    if (!isSlashWord(arg)) return Option::None;
    if (arg[1] == 'A' || arg[1] == 'a') return Option::Bank;
    for (const OptionWord& entry : OPTION_WORDS) {
        if (equalsNoCase(arg, entry.word)) return entry.option;
    }
    if (arg.size() >= 3 && (arg[1] == 'M' || arg[1] == 'm')) return Option::Numbered;
    return Option::None;
}

// A refusal names the word at fault as typed; a control character in it
// (a line end, an escape) is shown as \xNN, so that the refusal stays one
// line and the terminal is not steered by the command line.
std::string printable(const std::string& text) {
    std::string shown;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            shown += c;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        shown += escaped;
    }
    return shown;
}

CommandLine refused(CommandLine line, std::string why) {
    line.verdict = LineVerdict::Usage;
    line.refusal = printable(why);
    return line;
}

void setMergedFile(RunSettings& settings) {
    settings.multiBankFile = 1;
    settings.perBankFiles = 0;
}

// Applies one option that takes no further argument; the refusal, or empty.
std::string applyOption(Option option, const std::string& arg, CommandLine& line) {
    RunSettings& s = line.settings;
    switch (option) {
        case Option::Bank: {
            const std::string_view number = std::string_view(arg).substr(2);
            if (!allDigits(number) || decimalUpTo(number, 0x10000) > 0xFFFF)
                return arg + ": the bank of /A is a number from 0 to 15";
            s.startAddress = decimalUpTo(number, 0xFFFF) * 0x10000u;
            s.perBankFiles = 0;
            s.bankGiven = 1;
            break;
        }
        case Option::Timing: s.showTiming = 1; break;
        case Option::Binary: s.hexImages = 0; break;
        case Option::Merged: setMergedFile(s); break;
        case Option::Numbered: {
            const std::string_view number = std::string_view(arg).substr(2);
            const uint32_t count = allDigits(number) ? decimalUpTo(number, 256) : 0;
            if (count == 0 || count > 255) return arg + ": the count of /M<n> is a number from 1 to 16";
            s.multiBankFile = 1;
            s.perBankFiles = 1;
            // More than sixteen banks have no names (digits stop at F): clipped to 16.
            s.bankCount = static_cast<uint8_t>(std::min<uint32_t>(count, MAX_FILE_NAMES));
            line.bankCountGiven = true;
            break;
        }
        case Option::AutoPage: s.autoPageWrite = 1; break;
        case Option::Check:
            s.checkAndUnlock = 1;
            s.stopAfterCheck = 0;
            break;
        case Option::Sata: line.sataOption = true; break;
        case Option::St: s.stSerialFlash = 1; break;
        case Option::Sst: s.stSerialFlash = 0; break;
        case Option::NoBackup: s.updateWithoutBackup = 1; break;
        case Option::DryRun: s.dryRun = true; break;
        case Option::Differential: s.differentialWrite = true; break;
        case Option::Opc:
        case Option::None: break;
    }
    return {};
}

}  // namespace

std::vector<std::string> knownCommandWords() {
    std::vector<std::string> words;
    for (const CommandWord& entry : COMMAND_WORDS) words.push_back(upperAscii(entry.word));
    return words;
}

std::vector<std::string> knownOptionWords() {
    std::vector<std::string> words{"/A"};
    for (const OptionWord& entry : OPTION_WORDS) words.emplace_back(entry.word);
    words.emplace_back(OPC_FROM_FILE);
    return words;
}

uint8_t hexDigitValue(char c) {
    const int v = static_cast<int8_t>(c);  // the same on signed- and unsigned-char hosts
    if (v == ' ' || v == '-') return 0;
    if (v >= 0x41 && v <= 0x60) return static_cast<uint8_t>(v - 0x37);
    if (v >= 0x61 && v <= 0x7F) return static_cast<uint8_t>(v - 0x57);
    return static_cast<uint8_t>(v - 0x30);
}

CommandLine parseCommandWords(const std::vector<std::string>& args) {
    CommandLine line;
    // --help and --version are answered wherever they stand: no word of such
    // a line is ever a file name.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--help") {
            line.verdict = LineVerdict::Help;
            return line;
        }
        if (args[i] == "--version") {
            line.verdict = LineVerdict::Version;
            return line;
        }
    }
    const size_t argc = args.size();
    if (argc < 2) return line;
    const size_t last = argc - 1;
    size_t cur = 1;
    RunSettings& s = line.settings;

    // Drive: a kernel device path (/dev/...), or 1..4 for a legacy channel
    // position; without either the drives are found by the scan. A first word
    // that begins with a number is meant as a drive: any other number is
    // refused, never dropped or taken as a file.
    if (isKernelDevicePath(args[1])) {
        line.drive = DriveChoice::KernelDevice;
        line.kernelDevice = args[1];
        cur = 2;
    } else if (beginsWithNumber(args[1])) {
        line.driveNumber = driveNumberOf(args[1]);
        if (line.driveNumber == 0)
            return refused(line, args[1] + " is no drive: the drive is 1 to 4, or left out to find the drives");
        line.drive = DriveChoice::Number;
        cur = 2;
    }

    // Command word; without one the command is W and the word is read on.
    s.command = CMD_WRITE;
    if (cur < argc) {
        const std::string& word = args[cur];
        const CommandWord* found = nullptr;
        for (const CommandWord& entry : COMMAND_WORDS)
            if (equalsNoCase(word, entry.word)) found = &entry;
        if (found != nullptr) {
            s.command = found->command;
            line.commandWord = found->word;
            line.commandGiven = true;
            if (found->mergedFile) setMergedFile(s);
            if (found->flashSize != 0) s.presetFlashSize = found->flashSize;
            ++cur;
            if (found->checkOnly) {
                if (cur < argc) return refused(line, "C takes no options and no files: " + args[cur]);
                s.checkAndUnlock = 1;
                line.verdict = LineVerdict::Run;
                return line;
            }
        } else {
            for (const char* spelt : SPELT_OUT_COMMANDS)
                if (equalsNoCase(word, spelt))
                    return refused(line, word + " is no command word: the commands are " + commandList());
        }
    }

    s.startAddress = 0;
    s.hexImages = 1;

    // Options, never the last argument.
    while (cur < last) {
        const std::string& arg = args[cur];
        if (isDashWord(arg)) return refused(line, "unknown option " + arg + " (options begin with /)");
        const Option option = optionOf(arg);
        if (option == Option::None) {
            // A "/" word that names no option is a mistyped option, not a
            // file in the root folder that would take the image.
            if (isSlashWord(arg)) return refused(line, "unknown option " + arg);
            if (argc - cur > MAX_LISTED_NAMES)
                return refused(line, "too many file names from " + arg + ": a file list holds at most four");
            break;
        }
        if (option == Option::Opc) {
            s.skipOpc = 1;
            if (cur + 2 > last) return refused(line, "/O needs its start and its length before the file list");
            s.opcStart = readOpcNumber(args[cur + 1]);
            s.opcLength = readOpcNumber(args[cur + 2]);
            if (s.opcLength > MAX_OPC_LENGTH)
                return refused(line, "/O " + args[cur + 1] + " " + args[cur + 2] +
                                         ": the OPC area is at most 8000 (hex) bytes long");
            cur += 2;
            if (cur + 1 <= last && equalsNoCase(args[cur + 1], OPC_FROM_FILE)) {
                // An /F that ends the line is the option without its file
                // list, not an image called /F.
                if (cur + 1 == last) return refused(line, "/F is the last word: the file list is missing");
                s.opcFromFlash = 0;
                ++cur;
            }
        } else {
            const std::string why = applyOption(option, arg, line);
            if (!why.empty()) return refused(line, why);
        }
        ++cur;
    }

    if (s.command == CMD_ERASE && s.skipOpc)
        return refused(line, "E does not keep an OPC area: /O is taken by W only. Back the flash up with R before "
                             "an erase.");

    if (s.differentialWrite && s.command != CMD_WRITE && s.command != CMD_ICE_WRITE)
        return refused(line, "/D writes only what differs: it is taken by W and SW only");

    // No file list: the line ended with a drive, a command word or an /O
    // length. Only the erase can run without files (with /A it then has no
    // bank to erase, which the erase command refuses).
    if (cur >= argc) {
        if (s.command == CMD_ERASE) line.verdict = LineVerdict::Run;
        else if (argc > 2) line.refusal = printable("the file list is missing after " + args[last]);
        return line;
    }

    // The file list: every word is a name; an option among them would be
    // dropped, so it is refused.
    for (size_t i = cur; i < argc; ++i) {
        const std::string& word = args[i];
        if (isDashWord(word)) return refused(line, "unknown option " + word + " (options begin with /)");
        if (i > cur && (optionOf(word) != Option::None || isSlashWord(word)))
            return refused(line, word + " after the file name " + args[cur] + ": options come before the file list");
    }
    if (optionOf(args[cur]) != Option::None)
        return refused(line, args[cur] + " is the last word: the file list is missing");
    // Without a command word, a command word after the options (first in the
    // file list or anywhere in it) is the command written late, never an
    // image the user means to write.
    if (!line.commandGiven)
        for (size_t i = cur; i < argc; ++i)
            for (const CommandWord& entry : COMMAND_WORDS)
                if (equalsNoCase(args[i], entry.word))
                    return refused(line, args[i] + " after the options: the command word comes before them");
    line.fileWords.assign(args.begin() + static_cast<std::ptrdiff_t>(cur), args.end());

    // The rules about the first name look at the file's own name, not at the
    // folders of its path.
    const std::string_view ownName = ownFileName(args[cur]);
    if (containsNoCase(ownName, "BIN")) s.hexImages = 0;
    if (ownName.size() == MERGED_NAME_LENGTH) setMergedFile(s);
    line.verdict = LineVerdict::Run;
    return line;
}

}  // namespace veldrune::app

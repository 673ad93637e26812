#include "app/command_line.h"

#include <algorithm>
#include <string_view>

#include "discovery/drive_scan.h"
#include "base/error_code.h"
#include "base/file_names.h"
#include "image/file_streams.h"
#include "platform/console.h"

namespace veldrune::app {

namespace {

constexpr uint32_t MAX_OPC_LENGTH = 0x8000;
constexpr uint32_t SR_FLASH_SIZE = 0x20000;
constexpr size_t MERGED_NAME_LENGTH = 12;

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

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A signed decimal number as atoi reads it: leading blanks, an optional sign,
// digits up to the first non-digit, 0 without digits. The value is returned in
// 32-bit two's complement, wrapping instead of overflowing, so that every
// caller's "modulo 256" or "modulo 65536" is the true value taken modulo that
// (however long the digit string).
uint32_t readDecimal(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10u + static_cast<uint32_t>(text[i] - '0');
    }
    return negative ? 0u - value : value;
}

// An OPC number: every character counts, in unsigned 32-bit arithmetic.
uint32_t readOpcNumber(std::string_view text) {
    uint32_t value = 0;
    for (char c : text) value = value * 16u + hexDigitValue(c);
    return value;
}

struct CommandWord {
    const char* word;
    Command command;
    bool mergedFile;        // multiBankFile = 1, perBankFiles = 0
    bool checkOnly;         // check and unlock; the rest of the line is not read
    uint32_t flashSize;     // flash size to assume, 0 = from identification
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

void setMergedFile(RunSettings& settings) {
    settings.multiBankFile = 1;
    settings.perBankFiles = 0;
}

void clearFileNames(RunSettings& settings) {
    for (std::string& name : settings.fileNames) name.clear();
    settings.fileCount = 0;
}

// One name per bank, numbered in the file's own name.
void buildNumberedNames(const std::string& first, RunSettings& settings) {
    clearFileNames(settings);
    const int count = std::min<int>(settings.bankCount, MAX_FILE_NAMES);
    for (int k = 0; k < count; ++k)
        settings.fileNames[static_cast<size_t>(k)] = numberedFileName(first, static_cast<unsigned>(k));
    settings.fileCount = static_cast<uint8_t>(count);
}

enum class Option { None, Bank, Timing, Binary, Merged, Numbered, AutoPage, Check, Sata, St, Sst, Opc, NoBackup };

// The option words, each compared with the whole argument.
struct OptionWord {
    const char* word;
    Option option;
};

constexpr OptionWord OPTION_WORDS[] = {
    {"/T", Option::Timing}, {"/B", Option::Binary}, {"/M", Option::Merged}, {"/U", Option::AutoPage},
    {"/C", Option::Check},  {"/SATA", Option::Sata}, {"/ST", Option::St},    {"/SST", Option::Sst},
    {"/O", Option::Opc},    {"/NOBACKUP", Option::NoBackup},
};

// The word after the OPC length of /O.
constexpr const char* OPC_FROM_FILE = "/F";

// What an argument is as an option. An argument with a further "/" after its
// first character is a path (/mnt/..., /media/...), never an option. /A takes
// its number in the same argument, and so does /M<n> (tested after /M alone).
Option optionOf(std::string_view arg) {
    if (arg.size() < 2 || arg[0] != '/' || arg.find('/', 1) != std::string_view::npos) return Option::None;
    if (arg[1] == 'A' || arg[1] == 'a') return Option::Bank;
    for (const OptionWord& entry : OPTION_WORDS) {
        if (equalsNoCase(arg, entry.word)) return entry.option;
    }
    if (arg.size() >= 3 && (arg[1] == 'M' || arg[1] == 'm')) return Option::Numbered;
    return Option::None;
}

std::string upperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// A drive named by its kernel device takes the place of the drive number.
bool isKernelDevicePath(std::string_view arg) { return arg.size() > 5 && arg.substr(0, 5) == "/dev/"; }

// A kernel device has no task-file ports: every command but UR and UW is
// refused there, with one line that says why.
bool refusedOnKernelDevice(platform::Platform& io, const char* word, const RunSettings& settings) {
    if (settings.kernelDevice.empty() || settings.command == CMD_PACKET_READ || settings.command == CMD_DRAM_UPDATE)
        return false;
    const std::string name = upperAscii(word);
    platform::print(io,
                    "%s needs the task-file ports of an IDE or native-mode channel; %s is reached through the "
                    "kernel, where only UR and UW work\n",
                    name.c_str(), settings.kernelDevice.c_str());
    return true;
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

ParseResult parseCommandLine(platform::Platform& io, const std::vector<std::string>& args,
                             RunSettings& settings, DriveEntry& currentDrive) {
    return parseCommandLine(io, args, settings, currentDrive, discovery::scanAndChooseDrive);
}

ParseResult parseCommandLine(platform::Platform& io, const std::vector<std::string>& args,
                             RunSettings& settings, DriveEntry& currentDrive,
                             const DriveChooser& chooseDrive) {
    const size_t argc = args.size();
    if (argc < 2) return ParseResult::Failure;
    const size_t last = argc - 1;
    size_t cur = 1;

    // Drive: a kernel device path (/dev/...) names a drive reached through the
    // kernel; 1..4 name a legacy channel position; anything else has the drive
    // found by the scan. A lone digit 5..9 is dropped; every other argument
    // (0, longer numbers, words) is left for the command word.
    const uint8_t d = static_cast<uint8_t>(readDecimal(args[1]));
    if (isKernelDevicePath(args[1])) {
        currentDrive = DriveEntry{};
        settings.kernelDevice = args[1];
        cur = 2;
    } else if (d >= 1 && d <= 4) {
        const unsigned position = d - 1u;
        currentDrive.port = (position & 2u) ? 0x170 : 0x1F0;
        currentDrive.select = (position & 1u) ? 0xB0 : 0xA0;
        currentDrive.sataStyle = 0;
        currentDrive.name.clear();
        cur = 2;
    } else {
        if (d != 0 && args[1].size() == 1) cur = 2;
        chooseDrive(io, currentDrive);
    }
    if (!settings.kernelDevice.empty())
        platform::print(io, "\nDevice: %s\n", settings.kernelDevice.c_str());
    else
        platform::print(io, "\nPort: %x, Master/Slave: %x\n", static_cast<unsigned>(currentDrive.port),
                        static_cast<unsigned>(currentDrive.select & 0xFFu));

    // Command word; without one the command is W and the argument is read on.
    settings.command = CMD_WRITE;
    const char* word = "w";
    if (cur < argc) {
        for (const CommandWord& entry : COMMAND_WORDS) {
            if (!equalsNoCase(args[cur], entry.word)) continue;
            settings.command = entry.command;
            word = entry.word;
            if (entry.mergedFile) setMergedFile(settings);
            if (entry.flashSize != 0) settings.presetFlashSize = entry.flashSize;
            ++cur;
            if (entry.checkOnly) {
                if (refusedOnKernelDevice(io, word, settings)) return ParseResult::Refusal;
                // No controller refusal test, no options, no files.
                settings.checkAndUnlock = 1;
                return ParseResult::Success;
            }
            break;
        }
    }

    if (refusedOnKernelDevice(io, word, settings)) return ParseResult::Refusal;
    if (currentDrive.name.find("Si3112") != std::string::npos && settings.command != CMD_DRAM_UPDATE) {
        platform::print(io, "SiI3112 do not support IDE flash\n");
        return ParseResult::Refusal;
    }

    settings.startAddress = 0;
    settings.hexImages = 1;

    // Options, never the last argument.
    while (cur < last) {
        const std::string& arg = args[cur];
        const Option option = optionOf(arg);
        if (option == Option::None) {
            // A "/" word that names no option is a mistyped option, not a
            // file in the root folder that would take the image.
            if (!arg.empty() && arg[0] == '/' && arg.find('/', 1) == std::string::npos) {
                platform::print(io, "\nunknown option %s\n", arg.c_str());
                return ParseResult::Failure;
            }
            if (argc - cur > 4) return ParseResult::Failure;
            break;
        }
        switch (option) {
            case Option::Bank: {
                const uint16_t bank = static_cast<uint16_t>(readDecimal(std::string_view(arg).substr(2)));
                settings.startAddress = static_cast<uint32_t>(bank) * 0x10000u;
                settings.perBankFiles = 0;
                settings.bankGiven = 1;
                break;
            }
            case Option::Timing: settings.showTiming = 1; break;
            case Option::Binary: settings.hexImages = 0; break;
            case Option::Merged: setMergedFile(settings); break;
            case Option::Numbered: {
                settings.multiBankFile = 1;
                settings.perBankFiles = 1;
                // More than sixteen banks have no names (digits stop at F): clipped to 16.
                const uint8_t count = static_cast<uint8_t>(readDecimal(std::string_view(arg).substr(2)));
                settings.bankCount = std::min<uint8_t>(count, MAX_FILE_NAMES);
                break;
            }
            case Option::AutoPage: settings.autoPageWrite = 1; break;
            case Option::Check:
                settings.checkAndUnlock = 1;
                settings.stopAfterCheck = 0;
                break;
            case Option::Sata: currentDrive.sataStyle = 1; break;
            case Option::St: settings.stSerialFlash = 1; break;
            case Option::Sst: settings.stSerialFlash = 0; break;
            case Option::NoBackup: settings.updateWithoutBackup = 1; break;
            case Option::Opc:
                settings.skipOpc = 1;
                ++cur;  // there is one, /O was not the last
                settings.opcStart = readOpcNumber(args[cur]);
                if (cur == last) return ParseResult::Failure;
                ++cur;
                settings.opcLength = readOpcNumber(args[cur]);
                if (settings.opcLength > MAX_OPC_LENGTH) return ParseResult::Failure;
                if (cur + 1 <= last && equalsNoCase(args[cur + 1], OPC_FROM_FILE)) {
                    // An /F that ends the line is the option without its file
                    // list, not an image called /F.
                    if (cur + 1 == last) return ParseResult::Failure;
                    settings.opcFromFlash = 0;
                    ++cur;
                }
                break;
            case Option::None: break;
        }
        ++cur;
    }

    // No file list: the line ended with a drive number, a command word or an
    // /O length. Only the erase can run without files (with /A it then has no
    // bank to erase, which the erase command refuses); every other command
    // needs a file, so the line is not acceptable.
    if (cur >= argc) {
        clearFileNames(settings);
        return settings.command == CMD_ERASE ? ParseResult::Success : ParseResult::Failure;
    }

    // A line that ends with an option word lacks its file list: an image
    // called /T or /A2 in the root folder is never what was meant.
    if (optionOf(args[last]) != Option::None) return ParseResult::Failure;

    // The rules about the first name look at the file's own name, not at the
    // folders of its path.
    const std::string& first = args[cur];
    const std::string_view ownName = ownFileName(first);
    if (containsNoCase(ownName, "BIN")) settings.hexImages = 0;
    if (ownName.size() == MERGED_NAME_LENGTH) setMergedFile(settings);

    bool numbered = false;
    if (settings.perBankFiles == 1) {
        buildNumberedNames(first, settings);
        numbered = true;
        if ((settings.command == CMD_WRITE || settings.command == CMD_DRAM_UPDATE || settings.command == CMD_VERIFY) &&
            (settings.fileCount == 0 || !image::ordinaryFileExists(settings.fileNames[0]))) {
            // No first numbered file: one merged file under the given names instead.
            setMergedFile(settings);
            numbered = false;
        }
    }
    if (!numbered) {
        clearFileNames(settings);
        size_t slot = 0;
        for (size_t i = cur; i < argc && slot < settings.fileNames.size(); ++i) {
            settings.fileNames[slot++] = args[i];
        }
        settings.fileCount = static_cast<uint8_t>(slot);
    }

    // An empty numbered list (/M0, /M followed by no number) leaves no file:
    // acceptable only for the erase, as above.
    if (settings.fileCount == 0 && settings.command != CMD_ERASE) return ParseResult::Failure;
    return ParseResult::Success;
}

}  // namespace veldrune::app

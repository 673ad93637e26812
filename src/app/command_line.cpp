#include "app/command_line.h"

#include <algorithm>

#include "base/error_code.h"
#include "base/exit_status.h"
#include "base/file_names.h"
#include "discovery/drive_scan.h"
#include "image/file_streams.h"
#include "image/open_failure.h"
#include "platform/console.h"

namespace veldrune::app {

namespace {

std::string upperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

void clearFileNames(RunSettings& settings) {
    for (std::string& name : settings.fileNames) name.clear();
    settings.fileCount = 0;
}

void setMergedFile(RunSettings& settings) {
    settings.multiBankFile = 1;
    settings.perBankFiles = 0;
}

// One name per bank, numbered in the file's own name.
void buildNumberedNames(const std::string& first, RunSettings& settings) {
    clearFileNames(settings);
    const int count = std::min<int>(settings.bankCount, MAX_FILE_NAMES);
    for (int k = 0; k < count; ++k)
        settings.fileNames[static_cast<size_t>(k)] = numberedFileName(first, static_cast<unsigned>(k));
    settings.fileCount = static_cast<uint8_t>(count);
}

// The commands that take one file whole (the image of the whole flash, a DSP
// dump), and E without /A, which erases the whole flash whatever is named.
bool takesOneFile(const RunSettings& s) {
    switch (s.command) {
        case CMD_READ: return s.multiBankFile != 0;
        case CMD_PACKET_READ:
        case CMD_DSP_READ:
        case CMD_DSP_WRITE: return true;
        case CMD_ERASE: return s.bankGiven == 0;
        default: return false;
    }
}

bool readsInputFiles(Command command) {
    return command == CMD_WRITE || command == CMD_ICE_WRITE || command == CMD_DRAM_UPDATE ||
           command == CMD_VERIFY || command == CMD_DSP_WRITE;
}

// Every input file the command reads, before any port is touched: all the
// names of a list or a count the user gave, the first of numbered names that
// may stop early.
void checkInputFiles(const CommandLine& line, const RunSettings& s) {
    if (!readsInputFiles(s.command)) return;
    const bool firstOnly = s.perBankFiles != 0 && !line.bankCountGiven;
    const int names = firstOnly ? std::min<int>(s.fileCount, 1) : s.fileCount;
    for (int i = 0; i < names; ++i) {
        const std::string& name = s.fileNames[static_cast<size_t>(i)];
        const base::Status why = image::whyNotOpened(name);
        if (!why) fatalError(ERR_OPEN_INPUT, why.text());
    }
}

// A kernel device has no task-file ports: every command but UR and UW is
// refused there, with one line that says why.
bool refusedOnKernelDevice(platform::Platform& io, const CommandLine& line) {
    const Command command = line.settings.command;
    if (command == CMD_PACKET_READ || command == CMD_DRAM_UPDATE) return false;
    const std::string name = upperAscii(line.commandWord);
    platform::print(io,
                    "%s needs the task-file ports of an IDE or native-mode channel; %s is reached through the "
                    "kernel, where only UR and UW work\n",
                    name.c_str(), line.kernelDevice.c_str());
    return true;
}

}  // namespace

std::string buildFileNames(const CommandLine& line, RunSettings& s,
                           const std::function<bool(const std::string&)>& fileExists) {
    clearFileNames(s);
    if (line.fileWords.empty()) return {};
    const std::string& first = line.fileWords.front();

    bool numbered = false;
    if (s.perBankFiles == 1) {
        buildNumberedNames(first, s);
        numbered = true;
        // No first numbered file: one merged file under the given names
        // instead, unless the user gave the count of numbered files.
        const bool fallBack = s.command == CMD_WRITE || s.command == CMD_DRAM_UPDATE || s.command == CMD_VERIFY;
        if (fallBack && !line.bankCountGiven && (s.fileCount == 0 || !fileExists(s.fileNames[0]))) {
            setMergedFile(s);
            numbered = false;
        }
    }
    if (!numbered) {
        clearFileNames(s);
        size_t slot = 0;
        for (const std::string& word : line.fileWords) {
            if (slot == s.fileNames.size()) break;
            s.fileNames[slot++] = word;
        }
        s.fileCount = static_cast<uint8_t>(slot);
    }

    // A name that the run would never read is refused, not dropped.
    if (line.fileWords.size() > 1) {
        const std::string& unused = line.fileWords[1];
        if (numbered)
            return unused + " is not used: the files are numbered from " + first + " (" + s.fileNames[0] + ", " +
                   (s.fileCount > 1 ? s.fileNames[1] + ", ..." : std::string("...")) + ")";
        if (takesOneFile(s)) {
            const std::string command = upperAscii(line.commandWord);
            return unused + " is not used: " + command + " takes the one file " + first +
                   (s.command == CMD_ERASE ? " (without /A the whole flash is erased)" : "");
        }
    }
    return {};
}

ParseResult readCommandLine(platform::Platform& io, const std::vector<std::string>& args, CommandLine& line,
                            RunSettings& settings) {
    line = parseCommandWords(args);
    if (line.verdict != LineVerdict::Run) {
        if (!line.refusal.empty()) platform::print(io, "\n%s\n", line.refusal.c_str());
        return ParseResult::Failure;
    }
    settings = line.settings;
    if (line.drive == DriveChoice::KernelDevice) {
        settings.kernelDevice = line.kernelDevice;
        platform::print(io, "\nDevice: %s\n", line.kernelDevice.c_str());
        if (refusedOnKernelDevice(io, line)) return ParseResult::Refusal;
    }
    const std::string unused = buildFileNames(line, settings, image::ordinaryFileExists);
    if (!unused.empty()) {
        platform::print(io, "\n%s\n", unused.c_str());
        return ParseResult::Failure;
    }
    checkInputFiles(line, settings);
    return ParseResult::Success;
}

ParseResult resolveDrive(platform::Platform& io, const CommandLine& line, const RunSettings& settings,
                         DriveEntry& currentDrive, const DriveChooser& chooseDrive) {
    switch (line.drive) {
        case DriveChoice::KernelDevice: currentDrive = DriveEntry{}; return ParseResult::Success;
        case DriveChoice::Number: {
            const unsigned position = line.driveNumber - 1u;
            currentDrive.port = (position & 2u) ? 0x170 : 0x1F0;
            currentDrive.select = (position & 1u) ? 0xB0 : 0xA0;
            currentDrive.sataStyle = 0;
            currentDrive.name.clear();
            break;
        }
        case DriveChoice::Scan: {
            // The run ends here: status 1 without a drive, 2 when the menu is left.
            const discovery::DriveChoiceEnd end = chooseDrive(io, currentDrive);
            if (end == discovery::DriveChoiceEnd::NoDrive) throw base::RunExit(base::STATUS_NO_DRIVE);
            if (end == discovery::DriveChoiceEnd::Left) throw base::RunExit(base::STATUS_MENU_LEFT);
            break;
        }
    }
    platform::print(io, "\nPort: %x, Master/Slave: %x\n", static_cast<unsigned>(currentDrive.port),
                    static_cast<unsigned>(currentDrive.select & 0xFFu));
    // C tests no controller and reads no option.
    if (line.commandWord == "c")
        return ParseResult::Success;
    if (currentDrive.name.find("Si3112") != std::string::npos && settings.command != CMD_DRAM_UPDATE) {
        platform::print(io, "SiI3112 do not support IDE flash\n");
        return ParseResult::Refusal;
    }
    if (line.sataOption) currentDrive.sataStyle = 1;
    return ParseResult::Success;
}

ParseResult parseCommandLine(platform::Platform& io, const std::vector<std::string>& args,
                             RunSettings& settings, DriveEntry& currentDrive) {
    return parseCommandLine(io, args, settings, currentDrive, discovery::scanAndChooseDrive);
}

ParseResult parseCommandLine(platform::Platform& io, const std::vector<std::string>& args,
                             RunSettings& settings, DriveEntry& currentDrive,
                             const DriveChooser& chooseDrive) {
    CommandLine line;
    const ParseResult read = readCommandLine(io, args, line, settings);
    if (read != ParseResult::Success) return read;
    return resolveDrive(io, line, settings, currentDrive, chooseDrive);
}

}  // namespace veldrune::app

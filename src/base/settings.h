// The settings of one run, taken from the command line, and the chosen drive.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace veldrune::base {

enum Command : uint8_t {
    CMD_NONE = 0,
    CMD_READ = 1,
    CMD_WRITE = 2,
    CMD_ERASE = 3,
    CMD_PACKET_READ = 4,
    CMD_DRAM_UPDATE = 5,
    CMD_ICE_WRITE = 6,
    CMD_DSP_WRITE = 7,
    CMD_DSP_READ = 8,
    CMD_VERIFY = 9,
};

constexpr int MAX_FILE_NAMES = 16;

struct RunSettings {
    Command command = CMD_NONE;
    uint8_t multiBankFile = 0;
    uint8_t perBankFiles = 1;
    uint8_t bankCount = 16;
    uint8_t bankGiven = 0;
    uint32_t startAddress = 0;
    uint8_t autoPageWrite = 0;
    uint8_t checkAndUnlock = 0;
    uint8_t stopAfterCheck = 1;
    uint8_t skipOpc = 0;
    uint8_t opcFromFlash = 1;
    uint32_t opcStart = 0x1F000;
    uint32_t opcLength = 0x80000;
    uint8_t stSerialFlash = 0;
    uint8_t showTiming = 0;
    uint8_t hexImages = 0;
    uint8_t fileCount = 0;
    std::array<std::string, MAX_FILE_NAMES> fileNames{};

    // Set by the SR command word: the flash size to assume (0 = none given).
    uint32_t presetFlashSize = 0;

    // The drive named by its kernel device (/dev/sr0, /dev/sg1, ...) in the
    // place of the drive number; empty for a drive on task-file ports. Such a
    // drive has no ports: only the packet commands work there.
    std::string kernelDevice;
    // The command line after the program's name, as the journal records it.
    std::vector<std::string> arguments;
    // W, E and SW back the whole chip up before the first erase (off with
    // VELDRUNE_NO_BACKUP=1).
    bool backupBeforeErase = true;
    // /NOBACKUP: UW goes on when the flash cannot be read through the drive's
    // firmware for its backup.
    uint8_t updateWithoutBackup = 0;
    // /DRYRUN: W, E, SW and UW show their plan and stop before the backup.
    bool dryRun = false;
    // /D: W erases and programs only the erase units whose bytes change.
    bool differentialWrite = false;

    // Run-wide values kept beside the settings.
    uint32_t retryCount = 0;
    int32_t startTime = 0;
    int32_t endTime = 0;
};

struct DriveEntry {
    uint8_t sataStyle = 0;
    uint16_t port = 0;
    uint16_t select = 0;
    std::string name;  // up to 49 characters
};

}  // namespace veldrune::base

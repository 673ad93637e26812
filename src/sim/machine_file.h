// The machine file: a TOML description of the simulated PC (drives and their
// flash chips, ATA disks, channel bus values, PCI devices, scripted keys,
// timing). docs/machine-file.md lists every key. Parsing checks every key,
// type and range; anything wrong gives one MachineFileError line naming the
// file, the key and the fault, for example
//     machine.toml: drive[1].dialect: expected "ide" or "sata", got "usb"
// Tables of an array are counted from 1 in these lines.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/flash_part.h"
#include "sim/optical_drive.h"
#include "sim/pci_bus.h"

namespace veldrune::sim {

class MachineFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr int64_t DEFAULT_EPOCH = 1767225600;  // 2026-01-01 00:00:00 UTC
constexpr const char* DEFAULT_CHIP = "SST39SF040";

struct DriveDescription {
    std::string where;  // "drive[1]", for messages
    int position = 0;   // 1..4
    DriveConfig controller;
    ChipModel chip;
    std::filesystem::path flashImage;  // empty: the flash is not kept between runs
    std::filesystem::path dspImage;    // empty: the DSP memory is not kept between runs
    FlashFaults faults;  // [drive.faults] of the chip (the controller's go into controller)
    bool seeded = false;
    uint64_t flashSeed = 0;
};

struct MachineConfig {
    std::string label;  // the machine file as named in messages
    std::filesystem::path baseDir;
    uint64_t portCostNs = 1000;
    int64_t epochSeconds = DEFAULT_EPOCH;
    std::filesystem::path stateFile;
    std::vector<DriveDescription> drives;
    std::vector<int> disks;  // positions of ATA hard disks
    std::array<uint8_t, 2> floating{0x7F, 0x7F};  // channels 0x1F0 and 0x170
    std::vector<PciDevice> pci;
    std::vector<std::pair<uint64_t, int>> keys;  // (at_ms, key code)
    uint64_t watchdogMs = 600'000;
    size_t traceLimit = 1'000'000;
};

// Parses a machine file's text. Relative paths are taken from baseDir; label names
// the file in messages and gives the default state file (baseDir/<label name>.state).
MachineConfig parseMachineFile(std::string_view text, const std::filesystem::path& baseDir,
                               const std::string& label);

// The text with control characters written as \xNN, so that a message stays one line.
std::string oneLine(std::string_view text);

// Channel base of a drive position (1, 2: 0x1F0; 3, 4: 0x170) and its slot (0 master, 1 slave).
constexpr uint16_t positionBase(int position) { return position <= 2 ? 0x1F0 : 0x170; }
constexpr int positionSlot(int position) { return (position - 1) & 1; }

}  // namespace veldrune::sim

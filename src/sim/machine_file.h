// The machine file: a TOML description of the simulated PC (drives and their
// flash chips, ATA disks, IDE/SATA controllers and their channels, channel bus
// values, USB controllers, PCI devices, scripted keys, timing). docs/machine-file.md lists every key. Parsing checks every key,
// type and range; anything wrong gives one line (the Status of the result)
// naming the file, the key and the fault, for example
//     machine.toml: drive[1].dialect: expected "ide" or "sata", got "usb"
// Tables of an array are counted from 1 in these lines.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "sim/flash_part.h"
#include "sim/optical_drive.h"
#include "sim/pci_bus.h"

namespace veldrune::sim {

constexpr int64_t DEFAULT_EPOCH = 1767225600;  // 2026-01-01 00:00:00 UTC
constexpr const char* DEFAULT_CHIP = "SST39SF040";

// Channel bases of the legacy (ISA-compatible) channels.
constexpr uint16_t LEGACY_PRIMARY = 0x1F0;
constexpr uint16_t LEGACY_SECONDARY = 0x170;

// Where a device sits: a channel (by its base port) and master (0) or slave (1).
// controller is the [[controller]] (from 1) whose native channel it is, 0 for
// the legacy channels.
struct Placement {
    uint16_t channelBase = LEGACY_PRIMARY;
    int slot = 0;
    int controller = 0;
};

struct DriveDescription {
    std::string where;  // "drive[1]", for messages
    int position = 0;   // 1..4, on the legacy channels or on the controller's channels
    Placement placement;
    uint64_t resetBusyMs = 0;  // status BSY for this long after DEVICE RESET
    DriveConfig controller;
    ChipModel chip;
    std::filesystem::path flashImage;  // empty: the flash is not kept between runs
    std::filesystem::path dspImage;    // empty: the DSP memory is not kept between runs
    FlashFaults faults;  // [drive.faults] of the chip (the controller's go into controller)
    bool seeded = false;
    uint64_t flashSeed = 0;
};

struct DiskDescription {
    std::string where;
    Placement placement;
};

// The bus of one channel: what an empty position reads, and whether the
// controller holds the device register itself (shadow registers).
struct ChannelSettings {
    uint8_t floating = 0x7F;
    bool shadow = false;
};

// A USB UHCI host controller: its PCI device is in MachineConfig::pci.
struct UsbDescription {
    uint16_t ioBase = 0;  // I/O base (the word at 0x20 without bit 0); 0: no I/O ports
    uint16_t interruptEnable = 0;
};

struct MachineConfig {
    std::string label;  // the machine file as named in messages
    std::filesystem::path baseDir;
    uint64_t portCostNs = 1000;
    int64_t epochSeconds = DEFAULT_EPOCH;
    std::filesystem::path stateFile;
    std::vector<DriveDescription> drives;
    std::vector<DiskDescription> disks;  // ATA hard disks
    // Every channel by its base: the two legacy channels and the native
    // channels of the controllers.
    std::map<uint16_t, ChannelSettings> channels{{LEGACY_SECONDARY, {}}, {LEGACY_PRIMARY, {}}};
    std::vector<PciDevice> pci;  // every PCI device, controllers and USB controllers included
    std::vector<UsbDescription> usb;
    std::vector<std::pair<uint64_t, int>> keys;  // (at_ms, key code)
    uint64_t watchdogMs = 600'000;
    size_t traceLimit = 1'000'000;
    // [power_cut]: the power fails before this port access (counted from 1;
    // 0: never) or once virtual time reaches cutAtNs (0: never).
    uint64_t cutAtAccess = 0;
    uint64_t cutAtNs = 0;
};

// Parses a machine file's text. Relative paths are taken from baseDir; label names
// the file in messages and gives the default state file (baseDir/<label name>.state).
// A fault gives a Status whose text() is the one line that names it.
base::Result<MachineConfig> parseMachineFile(std::string_view text, const std::filesystem::path& baseDir,
                                             const std::string& label);

// Every key the reader knows, as (section, key): the section is "" for the top
// level, else the dotted path of the table ("drive", "drive.chip") or of the
// array whose tables hold the key ("keyboard.keys"). In reading order.
std::vector<std::pair<std::string, std::string>> machineFileKeys();

// The text with control characters written as \xNN, so that a message stays one line.
std::string oneLine(std::string_view text);

// Channel base of a legacy drive position (1, 2: 0x1F0; 3, 4: 0x170) and its slot (0 master, 1 slave).
constexpr uint16_t positionBase(int position) { return position <= 2 ? LEGACY_PRIMARY : LEGACY_SECONDARY; }
constexpr int positionSlot(int position) { return (position - 1) & 1; }

}  // namespace veldrune::sim

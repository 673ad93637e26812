// The drive link: the task-file registers of the chosen channel, the
// controller's debug mode, and the byte access pair through which every flash
// and DSP byte passes.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace veldrune::link {

// Task-file registers, as offsets from the channel base.
enum Register : uint16_t {
    REG_DATA = 0,
    REG_FEATURES = 1,
    REG_CONTROL = 2,
    REG_DATA_BYTE = 3,
    REG_ADDRESS_LOW = 4,
    REG_ADDRESS_HIGH = 5,
    REG_DEVICE = 6,
    REG_STATUS = 7,
    REG_COMMAND = 7,
};

constexpr uint8_t FLASH_KEY = 0x5E;
constexpr uint8_t DSP_KEY = 0x7E;
constexpr uint8_t CMD_ENTER_DEBUG = 0x80;
constexpr uint8_t CMD_LEAVE_DEBUG = 0x81;
constexpr uint8_t STATUS_READY = 0x70;
constexpr uint8_t STATUS_READY_DSP = 0x73;
constexpr uint8_t STATUS_SERIAL_FLASH = 0x71;

struct Link;
// One byte access of the method in force: address as low word and high word
// (bank). A read returns the byte, a write takes it. Neither can fail: the
// status wait inside ends only with the ready status or with Esc (user break).
using ByteRead = uint8_t (*)(Link& link, uint16_t low, uint16_t high);
using ByteWrite = void (*)(Link& link, uint16_t low, uint16_t high, uint8_t byte);

struct Link {
    explicit Link(platform::Platform& platform) : io(platform) {}

    platform::Platform& io;
    uint16_t channelBase = 0x1F0;
    uint8_t deviceSelect = 0xA0;
    uint8_t sataStyle = 0;
    uint8_t readyStatus = STATUS_READY;
    ByteRead readMethod = nullptr;
    ByteWrite writeMethod = nullptr;

    uint8_t in(uint16_t reg) { return io.portReadByte(static_cast<uint16_t>(channelBase + reg)); }
    void out(uint16_t reg, uint8_t value) {
        io.portWriteByte(static_cast<uint16_t>(channelBase + reg), value);
    }

    // The pair chosen for the run.
    uint8_t readFlashByte(uint32_t address) {
        return readMethod(*this, static_cast<uint16_t>(address), static_cast<uint16_t>(address >> 16));
    }
    void writeFlashByte(uint32_t address, uint8_t byte) {
        writeMethod(*this, static_cast<uint16_t>(address), static_cast<uint16_t>(address >> 16), byte);
    }
};

// Byte access methods.
uint8_t sataReadByte(Link& link, uint16_t low, uint16_t high);
void sataWriteByte(Link& link, uint16_t low, uint16_t high, uint8_t byte);
uint8_t ideReadByte(Link& link, uint16_t low, uint16_t high);
void ideWriteByte(Link& link, uint16_t low, uint16_t high, uint8_t byte);

// Holds the SATA-style pair when sataStyle is not 0, the IDE-style pair otherwise.
void chooseByteAccess(Link& link);

// What the entry into the debug mode found.
enum class DebugEntry {
    Entered,
    StillInDebugMode,  // the controller stayed in the mode after a release
    NoDspAnswer,       // the DSP key got no ready answer
};
DebugEntry enterDebugMode(Link& link, uint8_t key);
// Before the first debug-mode write: true when the selected device is a
// packet device (the ATAPI signature 14h EBh in the address registers, as a
// reset leaves it; when an earlier packet command overwrote it, a DEVICE RESET,
// which a hard disk aborts, brings it back) or a controller already in debug
// mode. False for a hard disk or an empty position: nothing more is sent there.
bool packetDeviceOrDebugMode(Link& link);
// Waits until the status register shows expected; Esc ends the run (user break).
void waitStatus(Link& link, uint8_t expected);
// Waits until none of mask's bits is set in the control register; Esc ends the run.
void waitControlClear(Link& link, uint8_t mask);
// Waits until the bits of mask in the status register are all set (set true)
// or all clear (set false): polls without delay first, then 1 ms apart, and
// gives up (false) after about limitMs. Esc ends the run (user break).
bool waitStatusBits(Link& link, uint8_t mask, bool set, uint16_t limitMs);
// Ends the run with ERR_USER_BREAK when Esc is waiting; other keys are dropped.
// For the waits of the flash layer that poll a chip rather than the controller.
void breakOnEsc(Link& link);
// Takes the controller out of debug mode. writeAlgorithm 2 (serial flash) or a
// SATA-style drive skip the IDE-style strobe reset.
void releaseDrive(Link& link, uint16_t writeAlgorithm);

// The IDE-style read of one byte: latch with h (address bit 16 in bit 7), the
// address high byte first, the status wait, the read strobe, the data byte.
// Inline so that the block loops of the flash layer repeat it without a call
// through the pair.
inline uint8_t ideRead(Link& link, uint8_t h, uint16_t low) {
    link.out(REG_CONTROL, h | 0x15);
    link.out(REG_ADDRESS_HIGH, static_cast<uint8_t>(low >> 8));
    link.out(REG_ADDRESS_LOW, static_cast<uint8_t>(low & 0xFF));
    waitStatus(link, link.readyStatus);
    link.out(REG_CONTROL, h | 0x20);
    link.out(REG_CONTROL, h | 0x08);
    return link.in(REG_DATA_BYTE);
}

}  // namespace veldrune::link

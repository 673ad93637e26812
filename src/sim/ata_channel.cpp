/*
 * Implements the register behaviour of a simulated disk, the busy period wrapped around a device,
 * and the channel's 16-bit accesses. A channel hands a word at its base to the selected device's
 * data register and treats a word at another port as a byte access.
 */
#include "sim/ata_channel.h"

namespace veldrune::sim {

namespace {
constexpr int COMMAND_REGISTER = 7;
constexpr uint8_t DEVICE_RESET = 0x08;
constexpr uint8_t STATUS_ERR = 0x01;
constexpr uint8_t STATUS_BSY = 0x80;
constexpr uint8_t ERROR_ABRT = 0x04;
}  // namespace

uint8_t AtaDisk::readRegister(int offset) {
    switch (offset) {
        case 1: return error_;
        case COMMAND_REGISTER: return status_;
        default: return registers_[static_cast<size_t>(offset) & 7];
    }
}

void AtaDisk::writeRegister(int offset, uint8_t value) {
    if (offset == COMMAND_REGISTER) {
        // Every command but the ones a disk knows is aborted; DEVICE RESET is
        // a packet-device command, so a disk aborts it.
        if (value == DEVICE_RESET) {
            // Gives 0x51: still ready, with the error bit set.
            status_ = 0x50 | STATUS_ERR;
            error_ = ERROR_ABRT;
        }
        return;
    }
    registers_[static_cast<size_t>(offset) & 7] = value;
}

uint8_t ResetBusy::readRegister(int offset) {
    // The end is exclusive: at busyUntilNs_ itself the wrapped device answers again. Before the
    // first reset the end is 0, so the device is not busy.
    if (offset == COMMAND_REGISTER && clock_.now() < busyUntilNs_) return STATUS_BSY;
    return device_->readRegister(offset);
}

void ResetBusy::writeRegister(int offset, uint8_t value) {
    // Each reset starts the period anew from the current time, even when one is still running.
    if (offset == COMMAND_REGISTER && value == DEVICE_RESET) busyUntilNs_ = clock_.now() + busyNs_;
    device_->writeRegister(offset, value);
}

uint16_t AtaChannel::readWord(uint16_t port) {
    if (port != base_) return readByte(port);
    AtaDevice* d = devices_[selected_].get();
    // The floating byte fills both halves: 0x7F reads as 0x7F7F.
    if (d == nullptr) return static_cast<uint16_t>(floating_ << 8 | floating_);
    return d->readData();
}

void AtaChannel::writeWord(uint16_t port, uint16_t value) {
    if (port != base_) {
        writeByte(port, static_cast<uint8_t>(value));
        return;
    }
    if (AtaDevice* d = devices_[selected_].get()) d->writeData(value);
}

}  // namespace veldrune::sim

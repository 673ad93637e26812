// An ATA channel of the simulated PC: the eight task-file ports from its base,
// with a master and a slave position. Bit 4 of the last value written to the
// device register (+6) selects which device answers reads and takes writes;
// a write to the device register reaches both. A position without a device
// reads as the floating bus on every register, except on a channel with shadow
// registers (a SATA controller that holds the task file itself): there the
// device register of an empty position reads back what was written to it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "sim/clock.h"

namespace veldrune::sim {

class OpticalDrive;

// One device on a channel, seen through its task-file registers.
class AtaDevice {
public:
    virtual ~AtaDevice() = default;
    // The optical drive this device is, when it is one (not wrapped in another
    // device): the machine reaches its registers without a virtual call.
    virtual OpticalDrive* asOpticalDrive() { return nullptr; }
    // offset 0..7 from the channel base; offset 0 is an 8-bit access of the data register.
    virtual uint8_t readRegister(int offset) = 0;
    virtual void writeRegister(int offset, uint8_t value) = 0;
    // 16-bit accesses of the data register (+0).
    virtual uint16_t readData() = 0;
    virtual void writeData(uint16_t value) = 0;
};

// An ATA hard disk, as far as a probe for packet devices sees it: it echoes the
// device register, is ready (0x50), and aborts DEVICE RESET (status ERR, error ABRT),
// the command a disk does not support.
class AtaDisk : public AtaDevice {
public:
    uint8_t readRegister(int offset) override;
    void writeRegister(int offset, uint8_t value) override;
    uint16_t readData() override { return 0; }
    void writeData(uint16_t) override {}

private:
    std::array<uint8_t, 8> registers_{};
    uint8_t status_ = 0x50;
    uint8_t error_ = 0x00;
};

// A device that stays busy after DEVICE RESET: for the given time after 0x08
// reaches its command register, its status register reads 0x80 (BSY). Every
// other register, and every write, reaches the device it wraps.
class ResetBusy : public AtaDevice {
public:
    ResetBusy(const Clock& clock, uint64_t busyNs, std::unique_ptr<AtaDevice> device)
        : clock_(clock), busyNs_(busyNs), device_(std::move(device)) {}

    uint8_t readRegister(int offset) override;
    void writeRegister(int offset, uint8_t value) override;
    uint16_t readData() override { return device_->readData(); }
    void writeData(uint16_t value) override { device_->writeData(value); }

private:
    const Clock& clock_;
    uint64_t busyNs_;
    uint64_t busyUntilNs_ = 0;
    std::unique_ptr<AtaDevice> device_;
};

class AtaChannel {
public:
    AtaChannel(uint16_t base, uint8_t floating) : base_(base), floating_(floating) {}

    uint16_t base() const { return base_; }
    bool claims(uint16_t port) const { return port >= base_ && port < base_ + 8; }

    uint8_t floating() const { return floating_; }
    void setFloating(uint8_t value) { floating_ = value; }
    bool shadow() const { return shadow_; }
    void setShadow(bool on) { shadow_ = on; }

    // slot 0 = master, 1 = slave.
    void attach(int slot, std::unique_ptr<AtaDevice> device) {
        devices_[slot & 1] = std::move(device);
        drives_[slot & 1] = devices_[slot & 1] ? devices_[slot & 1]->asOpticalDrive() : nullptr;
    }
    AtaDevice* device(int slot) const { return devices_[slot & 1].get(); }
    int selected() const { return selected_; }
    // The selected device when it is an optical drive of its own, else nullptr.
    OpticalDrive* currentDrive() const { return drives_[selected_]; }

    // Byte accesses, inline: the machine sends here every access but those of
    // a plain optical drive (currentDrive()) to a register other than the
    // device register.
    uint8_t readByte(uint16_t port) {
        AtaDevice* d = devices_[selected_].get();
        if (d == nullptr) return shadow_ && port - base_ == DEVICE_REGISTER ? shadowDevice_ : floating_;
        return d->readRegister(port - base_);
    }
    void writeByte(uint16_t port, uint8_t value) {
        const int offset = port - base_;
        if (offset == DEVICE_REGISTER) {
            selected_ = (value >> 4) & 1;
            shadowDevice_ = value;
            for (auto& d : devices_)
                if (d) d->writeRegister(offset, value);
            return;
        }
        if (AtaDevice* d = devices_[selected_].get()) d->writeRegister(offset, value);
    }
    uint16_t readWord(uint16_t port);
    void writeWord(uint16_t port, uint16_t value);

    // Offset of the device register, whose writes reach both devices.
    static constexpr int DEVICE_REGISTER = 6;

private:
    uint16_t base_;
    uint8_t floating_;
    bool shadow_ = false;
    uint8_t shadowDevice_ = 0;  // the device register as a shadow-register channel holds it
    int selected_ = 0;
    std::array<std::unique_ptr<AtaDevice>, 2> devices_;
    std::array<OpticalDrive*, 2> drives_{};  // devices_ that are optical drives of their own
};

}  // namespace veldrune::sim

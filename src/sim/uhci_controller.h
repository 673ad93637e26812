// A USB UHCI host controller of the simulated PC, as far as its I/O registers
// go: 32 bytes from its I/O base (the configuration word at 0x20 with bit 0
// cleared). The 16-bit interrupt-enable register at base + 4 keeps what is
// written to it and records every word written, so that a test sees whether
// and how the controller was quieted. The other registers hold what is
// written; nothing runs behind them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace veldrune::sim {

constexpr uint16_t UHCI_IO_SIZE = 0x20;
constexpr uint16_t UHCI_INTERRUPT_ENABLE = 0x04;

class UhciController {
public:
    UhciController(uint16_t base, uint16_t interruptEnable);

    uint16_t base() const { return base_; }
    bool claims(uint16_t port) const { return port >= base_ && port - base_ < UHCI_IO_SIZE; }

    uint8_t readByte(uint16_t port) const;
    void writeByte(uint16_t port, uint8_t value);
    uint16_t readWord(uint16_t port) const;
    void writeWord(uint16_t port, uint16_t value);

    uint16_t interruptEnable() const { return readWord(static_cast<uint16_t>(base_ + UHCI_INTERRUPT_ENABLE)); }
    // Every value the interrupt-enable register was given, in order (a byte
    // write records the whole register after it).
    const std::vector<uint16_t>& interruptEnableWrites() const { return interruptEnableWrites_; }

private:
    void noteWrite(uint16_t offset);

    uint16_t base_;
    std::array<uint8_t, UHCI_IO_SIZE> registers_{};
    std::vector<uint16_t> interruptEnableWrites_;
};

}  // namespace veldrune::sim

/*
 * Keeps the registers as single bytes, low byte first, so byte and word accesses see the same
 * content. Both kinds of write store first and then call noteWrite(), which reads the
 * interrupt-enable register back and logs it whole.
 */
#include "sim/uhci_controller.h"

namespace veldrune::sim {

UhciController::UhciController(uint16_t base, uint16_t interruptEnable) : base_(base) {
    // Stored directly, so the starting value does not appear among the logged writes.
    registers_[UHCI_INTERRUPT_ENABLE] = static_cast<uint8_t>(interruptEnable);
    registers_[UHCI_INTERRUPT_ENABLE + 1] = static_cast<uint8_t>(interruptEnable >> 8);
}

uint8_t UhciController::readByte(uint16_t port) const { return registers_[(port - base_) & (UHCI_IO_SIZE - 1)]; }

void UhciController::writeByte(uint16_t port, uint8_t value) {
    const auto offset = static_cast<uint16_t>((port - base_) & (UHCI_IO_SIZE - 1));
    registers_[offset] = value;
    noteWrite(offset);
}

uint16_t UhciController::readWord(uint16_t port) const {
    const auto offset = static_cast<uint16_t>(port - base_);
    // A word read at offset 0x1F has no register above it, so its high byte reads 0xFF.
    const uint8_t high = offset + 1u < UHCI_IO_SIZE ? registers_[offset + 1u] : 0xFF;
    return static_cast<uint16_t>(high << 8 | readByte(port));
}

void UhciController::writeWord(uint16_t port, uint16_t value) {
    const auto offset = static_cast<uint16_t>(port - base_);
    registers_[offset & (UHCI_IO_SIZE - 1)] = static_cast<uint8_t>(value);
    // At offset 0x1F the high byte is dropped.
    if (offset + 1u < UHCI_IO_SIZE) registers_[offset + 1u] = static_cast<uint8_t>(value >> 8);
    noteWrite(offset);
}

void UhciController::noteWrite(uint16_t offset) {
    if (offset == UHCI_INTERRUPT_ENABLE || offset == UHCI_INTERRUPT_ENABLE + 1)
        interruptEnableWrites_.push_back(interruptEnable());
}

}  // namespace veldrune::sim

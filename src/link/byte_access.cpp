// The two dialects of the controller's one-byte window: SATA-style vendor
// commands in the command register, and IDE-style strobes in the control
// register. Address bits 16-23 go to the device register (SATA style) or
// bit 16 rides on the strobe codes and bits 17-19 stay in the features
// register (IDE style).
#include "link/link.h"

namespace veldrune::link {

namespace {

constexpr uint8_t SATA_READ = 0x00;
constexpr uint8_t SATA_WRITE = 0x01;
constexpr uint8_t STROBE_LATCH = 0x15;

uint8_t bankSelect(const Link& link, uint16_t high) {
    return static_cast<uint8_t>((high & 0xFF) + link.deviceSelect);
}

uint8_t bit16(uint16_t high) { return static_cast<uint8_t>((high & 1) << 7); }

}  // namespace

uint8_t sataReadByte(Link& link, uint16_t low, uint16_t high) {
    link.out(REG_ADDRESS_LOW, static_cast<uint8_t>(low & 0xFF));
    link.out(REG_ADDRESS_HIGH, static_cast<uint8_t>(low >> 8));
    link.out(REG_DEVICE, bankSelect(link, high));
    link.out(REG_COMMAND, SATA_READ);
    waitStatus(link, link.readyStatus);
    return link.in(REG_DATA_BYTE);
}

void sataWriteByte(Link& link, uint16_t low, uint16_t high, uint8_t byte) {
    link.out(REG_DATA_BYTE, byte);
    link.out(REG_ADDRESS_LOW, static_cast<uint8_t>(low & 0xFF));
    link.out(REG_ADDRESS_HIGH, static_cast<uint8_t>(low >> 8));
    link.out(REG_DEVICE, bankSelect(link, high));
    link.out(REG_COMMAND, SATA_WRITE);
    waitStatus(link, link.readyStatus);
}

uint8_t ideReadByte(Link& link, uint16_t low, uint16_t high) { return ideRead(link, bit16(high), low); }

void ideWriteByte(Link& link, uint16_t low, uint16_t high, uint8_t byte) {
    uint8_t h = bit16(high);
    link.out(REG_CONTROL, h | STROBE_LATCH);
    link.out(REG_ADDRESS_HIGH, static_cast<uint8_t>(low >> 8));
    link.out(REG_ADDRESS_LOW, static_cast<uint8_t>(low & 0xFF));
    waitStatus(link, link.readyStatus);
    link.out(REG_DATA_BYTE, byte);
    link.out(REG_CONTROL, h | 0x20);
    link.out(REG_CONTROL, h | 0x40);
    link.out(REG_CONTROL, h | 0x42);
    link.out(REG_CONTROL, h | 0x01);
}

void chooseByteAccess(Link& link) {
    if (link.sataStyle != 0) {
        link.readMethod = sataReadByte;
        link.writeMethod = sataWriteByte;
    } else {
        link.readMethod = ideReadByte;
        link.writeMethod = ideWriteByte;
    }
}

}  // namespace veldrune::link

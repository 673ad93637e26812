/*
 * Simulates an ATAPI optical drive whose task-file registers turn, in debug mode, into a window
 * onto its flash or DSP memory. The inline register functions in the header take the ordinary
 * window accesses; the rest reach the two InAnyState functions here, and command() opens and
 * closes windows. updateAccess() caches in access_ and plainStatus_ which path applies, so it must
 * run after the window, part, dialect or auto page state changes. Nothing runs in the background:
 * the controller does its work at once, and deadlines compared with the shared clock make it look
 * busy.
 */
#include "sim/optical_drive.h"

namespace veldrune::sim {

namespace {

constexpr uint8_t CMD_DEVICE_RESET = 0x08;
constexpr uint8_t CMD_ENTER_DEBUG = 0x80;
constexpr uint8_t CMD_LEAVE_DEBUG = 0x81;
constexpr uint8_t CMD_READ_BYTE = 0x00;
constexpr uint8_t CMD_WRITE_BYTE = 0x01;
constexpr uint8_t CMD_PACKET = 0xA0;
constexpr uint8_t CMD_IDENTIFY_PACKET = 0xA1;
constexpr uint8_t CMD_AUTO_PAGE_WRITE = 0x82;

constexpr uint8_t KEY_FLASH = 0x5E;
constexpr uint8_t KEY_DSP = 0x7E;

// A host tells a packet device from an ATA disk by these two values in the cylinder registers.
constexpr uint8_t ATAPI_SIGNATURE_LOW = 0x14;
constexpr uint8_t ATAPI_SIGNATURE_HIGH = 0xEB;

constexpr uint8_t STATUS_SERIAL_FLASH = 0x71;
constexpr uint8_t STATUS_DATA_REQUEST = 0x78;
constexpr uint8_t STATUS_PUSHING = 0xD0;
constexpr uint64_t AUTO_PAGE_LOAD_NS = 1000;

// IDE-dialect strobe codes (bit 7 carries address bit 16).
constexpr uint8_t STROBE_LATCH = 0x15;
constexpr uint8_t STROBE_OPEN = 0x20;
constexpr uint8_t STROBE_READ = 0x08;
constexpr uint8_t STROBE_WRITE_1 = 0x40;
constexpr uint8_t STROBE_WRITE_2 = 0x42;
constexpr uint8_t STROBE_WRITE_3 = 0x01;

// Serial-flash control codes.
constexpr uint8_t SERIAL_IDLE = 0x00;
constexpr uint8_t SERIAL_SETUP = 0x10;
constexpr uint8_t SERIAL_READ_BLOCK = 0x01;
constexpr uint8_t SERIAL_PROGRAM = 0x02;
constexpr uint8_t SERIAL_ERASE = 0x08;
// One program code takes this many bytes, so a full 2,048-byte buffer needs eight of them.
constexpr uint32_t SERIAL_PROGRAM_STEP = 256;

}  // namespace

// The flash goes in through replaceFlash() so that serialPart_ and access_ fit the part before the
// first register access.
OpticalDrive::OpticalDrive(const Clock& clock, const DriveConfig& config,
                           std::unique_ptr<FlashPart> flash)
    : clock_(clock), config_(config), dsp_(DSP_SIZE, 0x00), packet_(clock, config.packet) {
    replaceFlash(std::move(flash));
    powerOnRegisters();
}

// Takes ownership and destroys the old part, so references obtained from flash() before the swap
// dangle. A null part counts as not serial, but the window and packet data paths need a part to be
// present.
void OpticalDrive::replaceFlash(std::unique_ptr<FlashPart> part) {
    flash_ = std::move(part);
    serialPart_ = flash_ && flash_->model().kind == ChipKind::Serial;
    updateAccess();
}

// The serial test must come before the dialect test: a serial part has no byte access in either
// dialect, while its DSP window still follows the dialect. plainStatus_ is false during a page
// push, and windowStatus() calls back here once the push is over.
void OpticalDrive::updateAccess() {
    if (window_ == DebugWindow::None) {
        access_ = Access::Ata;
    } else if (window_ == DebugWindow::Flash && serialPart_) {
        access_ = Access::Serial;
    } else {
        access_ = config_.dialect == Dialect::Ide ? Access::Ide : Access::Sata;
    }
    plainStatus_ = !config_.neverReady && access_ != Access::Serial && !autoPage_.receiving &&
                   clock_.now() >= autoPage_.pushEndNs;
}

// The features, control, data byte and device registers are not touched; they keep what the host
// wrote.
void OpticalDrive::powerOnRegisters() {
    addressLow_ = ATAPI_SIGNATURE_LOW;
    addressHigh_ = ATAPI_SIGNATURE_HIGH;
    error_ = 0x00;
    ataStatus_ = 0x00;
    latched_ = false;
    strobe_ = Strobe::Idle;
    readyAtNs_ = 0;
    packet_.reset();
}

void OpticalDrive::deviceReset() {
    powerOnRegisters();
    packet_.driveReset();
    // Set last, because powerOnRegisters() clears the register.
    error_ = 0x01;  // diagnostic code "no error"; ABRT clear
}

// The flash takes the cut first, so the packet device is handed the cells as the cut left them.
// setWindow() then ends debug mode and refreshes the cached access.
void OpticalDrive::powerCut() {
    flash_->powerCut(clock_.now());
    packet_.powerCut(flash_->cells());
    serial_ = SerialController{};
    setWindow(DebugWindow::None);
}

// Entering a window keeps the address registers and the data byte, so the key is still in +3 of a
// byte window; only None reloads the power-on values. Either way an earlier latch, strobe
// sequence, latency or armed erase is dropped. updateAccess() comes last because it reads the
// fields set above.
void OpticalDrive::setWindow(DebugWindow window) {
    window_ = window;
    if (window == DebugWindow::None) powerOnRegisters();
    latched_ = false;
    strobe_ = Strobe::Idle;
    readyAtNs_ = 0;
    autoPage_.receiving = false;
    serial_.eraseArmed = false;
    updateAccess();
}

uint8_t OpticalDrive::readRegisterInAnyState(int offset) {
    // Outside debug mode the packet device may claim a register; the fields below answer for those
    // it does not.
    if (!inDebugMode() && packet_.answers(offset)) return packet_.readRegister(offset);
    switch (offset) {
        case 1: return inDebugMode() ? features_ : error_;
        case 2: return serialWindow() ? serialBusyBits() : control_;
        case 3:
            if (serialWindow()) {
                // Reading steps the pointer. The mask wraps it because the buffer size is a power
                // of two: 0x7FF + 1 = 0x800 becomes 0x000.
                uint8_t value = serial_.buffer[serial_.pointer];
                serial_.pointer = (serial_.pointer + 1) & (SERIAL_BUFFER_SIZE - 1);
                return value;
            }
            return dataByte_;
        case 4: return addressLow_;
        case 5: return addressHigh_;
        case 6: return device_;
        case 7: return inDebugMode() ? status() : ataStatus_;
        default: return 0x00;  // 8-bit read of the data register: no transfer runs
    }
}

void OpticalDrive::writeRegisterInAnyState(int offset, uint8_t value) {
    // Told before the switch, so the packet device has already seen a command write when command()
    // calls into it.
    if (!inDebugMode()) packet_.hostWrite(offset, value);
    switch (offset) {
        case 1: features_ = value; break;
        case 2:
            control_ = value;
            if (serialWindow()) {
                serialControl(value);
            } else if (inDebugMode() && config_.dialect == Dialect::Ide) {
                ideStrobe(value);
            }
            break;
        case 3:
            if (serialWindow()) {
                serial_.buffer[serial_.pointer] = value;
                serial_.pointer = (serial_.pointer + 1) & (SERIAL_BUFFER_SIZE - 1);
            } else {
                dataByte_ = value;
            }
            break;
        // Each half recomputes the pointer from both registers, so +5 = 0x07 and +4 = 0xFE end at
        // 0x7FE in either order.
        case 4:
            addressLow_ = value;
            if (serialWindow()) serialSetPointer();
            break;
        case 5:
            addressHigh_ = value;
            if (serialWindow()) serialSetPointer();
            break;
        case 6: device_ = value; break;
        case 7: command(value); break;
        case 0:
            if (autoPage_.receiving) autoPageByte(value);
            break;  // otherwise no transfer runs
        default: break;
    }
}

uint16_t OpticalDrive::readData() { return inDebugMode() ? 0x0000 : packet_.readData(); }

void OpticalDrive::writeData(uint16_t value) {
    if (!inDebugMode()) packet_.writeData(value, flash_->cells());
}

// The state decides what a code means. 0x80 is looked at only outside debug mode, so going from
// one window to the other needs a leave first.
void OpticalDrive::command(uint8_t value) {
    if (!inDebugMode()) {
        if (value == CMD_DEVICE_RESET) {
            deviceReset();
        } else if (value == CMD_PACKET) {
            packet_.packetCommand(addressLow_, addressHigh_);
        } else if (value == CMD_IDENTIFY_PACKET && !config_.model.empty()) {
            packet_.identifyCommand(config_.model);
        } else if (value == CMD_ENTER_DEBUG) {
            if (dataByte_ == KEY_FLASH) {
                setWindow(DebugWindow::Flash);
            } else if (dataByte_ == KEY_DSP) {
                setWindow(DebugWindow::Dsp);
            }
        }
        // Other ATA commands, and 0x81 in this state, do nothing.
        return;
    }
    switch (value) {
        case CMD_LEAVE_DEBUG: setWindow(DebugWindow::None); break;
        case CMD_READ_BYTE:
        case CMD_WRITE_BYTE:
            // In the wrong dialect, or with a serial flash window, nothing is touched and no
            // latency starts.
            if (config_.dialect == Dialect::Sata && !serialWindow()) sataAccess(value == CMD_WRITE_BYTE);
            break;
        case CMD_AUTO_PAGE_WRITE: startAutoPage(); break;
        case CMD_DEVICE_RESET:
            if (config_.resetLeavesDebug) {
                setWindow(DebugWindow::None);
                // Follows setWindow() so that the error register ends at 0x01 and not at its
                // power-on 0x00.
                deviceReset();
            }
            break;
        default: break;  // 0x80 again, and codes this controller does not know
    }
}

// The order of the tests is their priority: a hang hides everything else, a serial part answers
// the same whatever it is doing, and the page states come before the ordinary latency.
uint8_t OpticalDrive::windowStatus() {
    if (config_.neverReady) return config_.notReadyStatus;
    if (window_ == DebugWindow::Flash && serialFlash()) return STATUS_SERIAL_FLASH;
    if (autoPage_.receiving) return STATUS_DATA_REQUEST;
    if (clock_.now() < autoPage_.pushEndNs) return STATUS_PUSHING;
    updateAccess();  // the page is in the chip: the time alone answers again
    if (busy()) return config_.notReadyStatus;
    return window_ == DebugWindow::Dsp ? config_.dspStatus : STATUS_READY;
}

void OpticalDrive::ideStrobe(uint8_t value) {
    const uint8_t code = value & 0x7F;
    switch (code) {
        case STROBE_LATCH:
            // Unlike the other codes, a latch is taken even while busy, and it restarts the
            // latency. Only bit 16 is stored, 1 for 0x95 and 0 for 0x15; the other bits are read
            // when the final strobe comes, so the host may write them after the latch.
            latched_ = true;
            latchedBit16_ = value >> 7;
            strobe_ = Strobe::Idle;
            startLatency();
            return;
        default: break;
    }
    // A controller still busy with the access takes no strobe: a tool that
    // strobes without waiting for ready gets nothing done.
    if (busy()) {
        strobe_ = Strobe::Idle;
        return;
    }
    switch (code) {
        case STROBE_OPEN: strobe_ = latched_ ? Strobe::Got20 : Strobe::Idle; return;
        case STROBE_READ:
            if (strobe_ == Strobe::Got20) {
                // Noted now because features_ may hold a page length when 0x82 comes. A read
                // starts no latency and keeps the latch, so a host can poll one address with
                // repeated 0x20, 0x08 pairs.
                lastBank_ = features_ & 0x07;
                dataByte_ = windowRead(ideAddress());
            }
            strobe_ = Strobe::Idle;
            return;
        case STROBE_WRITE_1: strobe_ = strobe_ == Strobe::Got20 ? Strobe::Got40 : Strobe::Idle; return;
        case STROBE_WRITE_2: strobe_ = strobe_ == Strobe::Got40 ? Strobe::Got42 : Strobe::Idle; return;
        case STROBE_WRITE_3:
            if (strobe_ == Strobe::Got42) {
                lastBank_ = features_ & 0x07;
                windowWrite(ideAddress(), dataByte_);
                startLatency();
            }
            strobe_ = Strobe::Idle;
            return;
        default: strobe_ = Strobe::Idle; return;
    }
}

// With features 2, latched bit 16 set, +5 = 0xAB and +4 = 0xCD this gives 0x40000 | 0x10000 |
// 0xABCD = 0x5ABCD.
uint32_t OpticalDrive::ideAddress() const {
    return static_cast<uint32_t>(features_ & 0x07) << 17 | static_cast<uint32_t>(latchedBit16_) << 16 |
           static_cast<uint32_t>(addressHigh_) << 8 | addressLow_;
}

// A read fills the data byte at once; the latency only holds back the ready status. Registers
// changed afterwards no longer move the access.
void OpticalDrive::sataAccess(bool write) {
    if (busy()) return;  // a command while the last one runs is lost
    const uint32_t address = static_cast<uint32_t>(device_ & 0x0F) << 16 |
                             static_cast<uint32_t>(addressHigh_) << 8 | addressLow_;
    if (write) {
        windowWrite(address, dataByte_);
    } else {
        dataByte_ = windowRead(address);
    }
    startLatency();
}

uint8_t OpticalDrive::windowRead(uint32_t address) {
    if (window_ == DebugWindow::Flash) return flash_->read(address, clock_.now());
    return address < DSP_SIZE ? dsp_[address] : 0x00;
}

void OpticalDrive::windowWrite(uint32_t address, uint8_t value) {
    if (window_ == DebugWindow::Flash) {
        flash_->write(address, value, clock_.now());
    } else if (address < DSP_SIZE && !config_.dspReadOnly) {
        dsp_[address] = value;
    }
}

void OpticalDrive::startAutoPage() {
    // Taken right after the latch: the tool waits only while BSY shows.
    if (window_ != DebugWindow::Flash || serialFlash() || config_.dialect != Dialect::Ide || !latched_ ||
        config_.noAutoPageDrq)
        return;
    autoPage_.receiving = true;
    autoPage_.address = static_cast<uint32_t>(lastBank_) << 17 | static_cast<uint32_t>(latchedBit16_) << 16 |
                        static_cast<uint32_t>(addressHigh_) << 8 | addressLow_;
    // Stored less one so that a byte covers 1 to 256: 0x7F means 128 bytes, 0xFF means 256.
    autoPage_.length = static_cast<uint32_t>(features_) + 1;
    autoPage_.bytes.clear();
    // Clears plainStatus_, so the next status read goes through windowStatus() and shows 0x78.
    updateAccess();
}

void OpticalDrive::autoPageByte(uint8_t value) {
    autoPage_.bytes.push_back(value);
    if (autoPage_.bytes.size() < autoPage_.length) return;
    autoPage_.receiving = false;
    const uint64_t now = clock_.now();
    // The whole page is written in this one call, each load stamped 1,000 ns after the one before.
    // For 128 bytes the last load is at now + 127,000 ns and BSY shows until now + 128,000 ns.
    for (uint32_t i = 0; i < autoPage_.length; ++i)
        flash_->write(autoPage_.address + i, autoPage_.bytes[i], now + i * AUTO_PAGE_LOAD_NS);
    autoPage_.pushEndNs = now + autoPage_.length * AUTO_PAGE_LOAD_NS;
    updateAccess();
}

void OpticalDrive::serialControl(uint8_t value) {
    // Saved first because the next line already disarms for 0x08. After 0x00 the first 0x08 may
    // erase; a second one straight after it does not.
    const bool armed = serial_.eraseArmed;
    serial_.eraseArmed = value == SERIAL_IDLE || value == SERIAL_SETUP;
    switch (value) {
        case SERIAL_IDLE: serial_.setupCode = 0; break;
        case SERIAL_SETUP: serial_.setupCode = SERIAL_SETUP; break;
        case SERIAL_ERASE:
            // The sector of the flash address in +1 (bits 16-23), +5, +4.
            if (armed && flash_->eraseSector(serialFlashAddress(), clock_.now())) serial_.operationBit = SERIAL_ERASE;
            break;
        case SERIAL_PROGRAM: {
            // 256 bytes of the buffer, from the step's offset in it, into the
            // page at the flash address.
            const uint32_t address = serialFlashAddress();
            std::array<uint8_t, SERIAL_PROGRAM_STEP> page{};
            // The low 11 bits of the flash address choose the buffer offset: address 0x12300 takes
            // buffer bytes 0x300 to 0x3FF.
            for (uint32_t i = 0; i < SERIAL_PROGRAM_STEP; ++i)
                page[i] = serial_.buffer[(address + i) & (SERIAL_BUFFER_SIZE - 1)];
            if (flash_->program(address, page, clock_.now())) serial_.operationBit = SERIAL_PROGRAM;
            break;
        }
        case SERIAL_READ_BLOCK: {
            // The 2,048 bytes from the flash address in +1 (bits 16-23), +5, +4.
            const uint32_t start = static_cast<uint32_t>(features_) << 16 |
                                   static_cast<uint32_t>(addressHigh_) << 8 | addressLow_;
            const std::vector<uint8_t>& cells = flash_->cells();
            // The copy is done at once and leaves the pointer alone; only busy bit 0 makes the
            // host wait. An empty part skips it, since the modulo would divide by zero.
            if (!cells.empty()) {
                for (uint32_t i = 0; i < SERIAL_BUFFER_SIZE; ++i)
                    serial_.buffer[i] = cells[(start + i) % cells.size()];
            }
            serial_.busyUntilNs[0] = clock_.now() + config_.serialReadNs;
            break;
        }
        default: break;
    }
}

uint8_t OpticalDrive::serialBusyBits() const {
    // Erase and program show in the bit of their code while the part is busy.
    const uint64_t now = clock_.now();
    // operationBit is not cleared when an operation ends; the part's own busy state hides it from
    // then on. An erase and a block read under way together give 0x08 | 0x01 = 0x09.
    uint8_t bits = serial_.operationBit != 0 && flash_->busy(now) ? serial_.operationBit : 0;
    for (size_t n = 0; n < serial_.busyUntilNs.size(); ++n)
        if (now < serial_.busyUntilNs[n]) bits |= static_cast<uint8_t>(1u << n);
    return bits;
}

}  // namespace veldrune::sim

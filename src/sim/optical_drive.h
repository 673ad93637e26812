// The optical drive on a simulated ATA channel: an ATAPI device after power-on,
// and the controller's vendor debug mode, in which the task-file registers
// become a one-byte window onto the flash ROM or the DSP memory.
//
// Debug mode. In the ATA state the value last written to the data byte register
// (+3) is the key and 0x80 to the command register enters: 0x5E opens the flash
// window, 0x7E the DSP window, any other key is ignored. 0x81 leaves from any
// window (and is harmless in the ATA state).
//
// Byte access, in one of two dialects fixed by the controller:
//  - IDE: strobe codes in the control register (+2), each ORed with 0x80 for
//    address bit 16. 0x15 latches the address (bits 8-15 in +5, 0-7 in +4,
//    17-19 from the features register & 7); 0x20, 0x08 reads the byte into +3;
//    0x20, 0x40, 0x42, 0x01 writes the byte in +3. Out-of-order codes do nothing.
//  - SATA: address in +4, +5 and the low four bits of +6 (bits 16-19), then 0x00
//    (read into +3) or 0x01 (write +3) to the command register. The address is
//    taken when the command is written.
// A controller spoken to in the other dialect ignores it, and +3 keeps its value.
// Each access-opening event (latch, completed write strobe, SATA command) makes
// the status not ready for the latency.
//
// Auto page write (IDE dialect, flash window): with the page length less one
// in the features register and an address latched, command 0x82 raises DRQ
// (status 0x78); the page then comes through the data register as 8-bit
// writes. After the last byte the status shows BSY (0xD0) while the
// controller pushes the page into the chip as byte loads, 1 us apart, from
// the latched address (bits 17-19 are those of the last strobed access: the
// features register holds the length). A SATA-dialect controller, or one with
// the no_drq fault, ignores 0x82.
//
// A serial flash is not reached byte by byte: the controller moves 2,048-byte
// blocks between the flash and a buffer of its own (see SerialController below),
// and its debug status is always 0x71.
//
// Outside debug mode, PACKET (0xA0) and what follows it are answered by the
// drive's firmware (PacketDevice).
//
// The DSP window holds three planes of 8,192 bytes at window addresses
// 0x0000-0x5FFF; above that, reads give 0x00 and writes are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/ata_channel.h"
#include "sim/clock.h"
#include "sim/flash_part.h"
#include "sim/packet_device.h"

namespace veldrune::sim {

enum class Dialect { Ide, Sata };

// Where the controller is: the ATA device, or debug mode with one of its windows.
enum class DebugWindow { None, Flash, Dsp };

struct DriveConfig {
    Dialect dialect = Dialect::Ide;
    uint8_t dspStatus = 0x70;       // ready answer in the DSP window; 0x70/0x73, else a refusal
    uint8_t notReadyStatus = 0x50;  // debug status while an access is pending
    bool neverReady = false;        // debug status never ready: a hung controller
    uint64_t latencyNs = 4000;      // not-ready time after each access-opening event
    uint64_t serialReadNs = 2'000'000;  // busy time of a serial-flash block read
    bool resetLeavesDebug = false;  // DEVICE RESET also ends debug mode
    bool dspReadOnly = false;       // the DSP window ignores writes (a fault)
    PacketConfig packet;            // the firmware's ATAPI packet commands
    bool noAutoPageDrq = false;     // 0x82 never raises DRQ (a fault)
    std::string model;              // the model of IDENTIFY PACKET DEVICE; none: the command is ignored
};

constexpr uint32_t DSP_PLANE_SIZE = 8192;
constexpr uint32_t DSP_SIZE = 3 * DSP_PLANE_SIZE;
constexpr uint32_t SERIAL_BUFFER_SIZE = 2048;

// Control-register busy bits of the serial-flash controller.
constexpr uint8_t SERIAL_BUSY_READ = 0x01;
constexpr uint8_t SERIAL_BUSY_PROGRAM = 0x02;
constexpr uint8_t SERIAL_BUSY_ERASE = 0x08;

class OpticalDrive final : public AtaDevice {
public:
    OpticalDrive(const Clock& clock, const DriveConfig& config, std::unique_ptr<FlashPart> flash);

    OpticalDrive* asOpticalDrive() override { return this; }
    // Inline for the machine's port path: the byte accesses of a window poll
    // the status, take the data byte and write the address, data and strobe
    // registers; every other access is taken in the .cpp.
    uint8_t readRegister(int offset) override {
        if (access_ == Access::Ide || access_ == Access::Sata) [[likely]] {
            if (offset == 7) return status();
            if (offset == 3) return dataByte_;
        }
        return readRegisterInAnyState(offset);
    }
    void writeRegister(int offset, uint8_t value) override {
        if (access_ == Access::Ide || access_ == Access::Sata) [[likely]] {
            switch (offset) {
                case 2:
                    control_ = value;
                    if (access_ == Access::Ide) ideStrobe(value);
                    return;
                case 3: dataByte_ = value; return;
                case 4: addressLow_ = value; return;
                case 5: addressHigh_ = value; return;
                case 6: device_ = value; return;
                case 7:
                    // A SATA-style read (0x00) or write (0x01) of the byte.
                    if (access_ == Access::Sata && value <= 0x01) {
                        sataAccess(value == 0x01);
                        return;
                    }
                    break;
                default: break;
            }
        }
        writeRegisterInAnyState(offset, value);
    }
    uint16_t readData() override;
    void writeData(uint16_t value) override;

    FlashPart& flash() { return *flash_; }
    // Swaps in another flash part (tests use simple parts of their own).
    void replaceFlash(std::unique_ptr<FlashPart> part);
    bool serialFlash() const { return serialPart_; }

    std::vector<uint8_t>& dsp() { return dsp_; }
    // The ATAPI packet device that answers outside debug mode.
    PacketDevice& packet() { return packet_; }

    bool inDebugMode() const { return window_ != DebugWindow::None; }
    DebugWindow window() const { return window_; }
    // Puts the controller straight into a state (loading a saved machine, tests).
    void setWindow(DebugWindow window);
    // The power fails: the flash keeps what a cut leaves (sim/power_cut.h),
    // the controller comes back as an ATA device, buffers and DRAM are lost.
    void powerCut();

    const DriveConfig& config() const { return config_; }
    void setNeverReady(bool on) {
        config_.neverReady = on;
        updateAccess();
    }
    void setDspStatus(uint8_t status) { config_.dspStatus = status; }
    void setNotReadyStatus(uint8_t status) { config_.notReadyStatus = status; }
    void setLatencyNs(uint64_t ns) { config_.latencyNs = ns; }
    void setSerialReadNs(uint64_t ns) { config_.serialReadNs = ns; }
    void setDialect(Dialect dialect) {
        config_.dialect = dialect;
        updateAccess();
    }
    void setDspReadOnly(bool on) { config_.dspReadOnly = on; }
    void setNoAutoPageDrq(bool on) { config_.noAutoPageDrq = on; }

    // The serial-flash controller's block buffer and pointer.
    const std::array<uint8_t, SERIAL_BUFFER_SIZE>& serialBuffer() const { return serial_.buffer; }

private:
    enum class Strobe { Idle, Got20, Got40, Got42 };

    // How the registers are taken now, worked out whenever the window, the
    // dialect, the part or the auto page write changes, so that the byte
    // accesses of a window (nearly every access of a run) take one test:
    //  - Ata: outside debug mode (the packet device sees every write);
    //  - Ide, Sata: the flash or DSP window of a byte-at-a-time part;
    //  - Serial: the flash window of a serial flash (the block controller).
    enum class Access : uint8_t { Ata, Ide, Sata, Serial };
    void updateAccess();
    uint8_t readRegisterInAnyState(int offset);
    void writeRegisterInAnyState(int offset, uint8_t value);
    // The status register of the window when the fast answer does not hold:
    // a hung controller, a serial flash, an auto page write under way.
    uint8_t windowStatus();

    struct SerialController {
        std::array<uint8_t, SERIAL_BUFFER_SIZE> buffer{};
        uint16_t pointer = 0;
        uint8_t setupCode = 0;  // last set-up code (0x10), cleared by 0x00
        // A sector erase is taken only after a set-up code (0x00 or 0x10);
        // any other code disarms it, so a stray 0x08 erases nothing.
        bool eraseArmed = false;
        uint8_t operationBit = 0;  // busy bit of the part's running operation
        // Busy bit n of the control register stays set until busyUntilNs[n].
        std::array<uint64_t, 8> busyUntilNs{};
    };

    void powerOnRegisters();
    void deviceReset();
    void command(uint8_t value);
    // The debug-mode status register. Ready or not ready by the time alone,
    // unless windowStatus() has more to say.
    uint8_t status() {
        if (!plainStatus_) [[unlikely]]
            return windowStatus();
        if (clock_.now() < readyAtNs_) return config_.notReadyStatus;
        return window_ == DebugWindow::Dsp ? config_.dspStatus : STATUS_READY;
    }
    static constexpr uint8_t STATUS_READY = 0x70;
    void startLatency() { readyAtNs_ = clock_.now() + config_.latencyNs; }
    bool busy() const { return config_.neverReady || clock_.now() < readyAtNs_; }

    void ideStrobe(uint8_t value);
    uint32_t ideAddress() const;
    void sataAccess(bool write);

    uint8_t windowRead(uint32_t address);
    void windowWrite(uint32_t address, uint8_t value);

    bool serialWindow() const { return window_ == DebugWindow::Flash && serialFlash(); }
    void serialControl(uint8_t value);
    uint8_t serialBusyBits() const;
    uint32_t serialFlashAddress() const {
        return static_cast<uint32_t>(features_) << 16 | static_cast<uint32_t>(addressHigh_) << 8 | addressLow_;
    }
    void serialSetPointer() { serial_.pointer = static_cast<uint16_t>((addressHigh_ << 8 | addressLow_) & (SERIAL_BUFFER_SIZE - 1)); }

    const Clock& clock_;
    DriveConfig config_;
    std::unique_ptr<FlashPart> flash_;
    bool serialPart_ = false;  // the part's kind, asked on every register access
    std::vector<uint8_t> dsp_;

    DebugWindow window_ = DebugWindow::None;
    Access access_ = Access::Ata;
    // status() is the time alone: no hang, no serial flash, no auto page
    // write receiving or pushing.
    bool plainStatus_ = false;

    // Task-file registers as the controller holds them.
    uint8_t features_ = 0;
    uint8_t error_ = 0;
    uint8_t control_ = 0;
    uint8_t dataByte_ = 0;
    uint8_t addressLow_ = 0;   // also cylinder low / ATAPI signature
    uint8_t addressHigh_ = 0;  // also cylinder high / ATAPI signature
    uint8_t device_ = 0;
    uint8_t ataStatus_ = 0x00;

    uint64_t readyAtNs_ = 0;

    // IDE dialect: the latched access and the strobe sequence so far.
    bool latched_ = false;
    uint8_t latchedBit16_ = 0;
    Strobe strobe_ = Strobe::Idle;

    SerialController serial_;
    PacketDevice packet_;

    // Auto page write: the page as it comes, and the push into the chip.
    struct AutoPage {
        bool receiving = false;
        uint32_t address = 0;
        uint32_t length = 0;
        std::vector<uint8_t> bytes;
        uint64_t pushEndNs = 0;
    };
    void startAutoPage();
    void autoPageByte(uint8_t value);
    uint8_t lastBank_ = 0;  // address bits 17-19 of the last strobed access
    AutoPage autoPage_;
};

}  // namespace veldrune::sim

// A parallel flash chip with the JEDEC command set: unlock cycles decoded on
// the part's own address bits, ID mode, byte program, sector/block and chip
// erase, and the status byte (DQ6 toggle, DQ7 data polling) while an embedded
// operation runs.
//
// Command cycles (c1/c2 are the part's cycle addresses, see Decoding):
//   0xAA@c1 0x55@c2 0x90@c1      ID mode
//   0xAA@c1 0x55@c2 0xF0@c1      read mode (a lone 0xF0 at any address does the same)
//   0xAA@c1 0x55@c2 0xA0@c1 d@A  program d at A (cell &= d)
//   0xAA@c1 0x55@c2 0x80@c1 0xAA@c1 0x55@c2 0x10@c1          chip erase
//   0xAA@c1 0x55@c2 0x80@c1 0xAA@c1 0x55@c2 <sector cmd>@A    erase the sector of A
// A cycle with the wrong address or data drops the sequence; the part stays in
// the mode it was in (read or ID). Program and erase sequences are taken only
// in read mode: in ID mode they are dropped, as a part that was not reset
// first gives no useful result. A part whose model has sectorEraseCommand 0
// has no sector erase; one whose chipEraseUs is 0 has no chip erase.
//
// ID mode answers at the address modulo the part size: 0 manufacturer,
// 1 device (0x00 for deviceAtTwo parts), 2 idByte2 (the device code for
// deviceAtTwo parts), 3 idByte3, the model's extraIdBytes; continuation parts
// read 0x7F at 0 and 1 and give their codes at 0x100 and 0x101. Every other
// address reads 0x00 in ID mode.
//
// From the write that starts a program or erase until its end time every read
// returns the status byte: DQ6 flips on each read, DQ7 is the complement of
// bit 7 of the byte being programmed (0 during an erase), the other bits are 0.
// Writes in that time are ignored. The cells take their new value at once;
// only reads through the bus see the status until the end time.
#pragma once

#include "sim/flash_part.h"

namespace veldrune::sim {

class JedecFlash : public FlashPart {
public:
    enum class Mode { Read, Id, ProtectionQuery };

    explicit JedecFlash(const ChipModel& model);

    const ChipModel& model() const override { return model_; }
    uint8_t read(uint32_t address, uint64_t nowNs) override;
    void write(uint32_t address, uint8_t value, uint64_t nowNs) override;
    bool busy(uint64_t nowNs) const override { return nowNs < busyUntilNs_; }
    std::vector<uint8_t>& cells() override { return cells_; }

    Mode mode() const { return mode_; }

    // Cycle addresses of the part's decoding.
    static uint32_t commandMask(Decoding decoding);
    static uint32_t cycle1Address(Decoding decoding);
    static uint32_t cycle2Address(Decoding decoding);

protected:
    enum class Step : uint8_t {
        Idle,        // waiting for 0xAA at c1
        Unlock1,     // waiting for 0x55 at c2
        Unlock2,     // waiting for the command at c1
        Program,     // next write is program data
        Setup,       // after 0x80: waiting for 0xAA at c1
        Setup1,      // waiting for 0x55 at c2
        Setup2,      // waiting for the erase (or protection) command
        UnlockData,  // protection parts after 0x80/0x40: waiting for 0xAA at c2
    };

    uint32_t cellIndex(uint32_t address) const {
        return sizeIsPowerOfTwo_ ? (address & sizeMask_) : (address % model_.size);
    }
    uint8_t status();
    uint8_t idByte(uint32_t index) const;
    // The sequence is dropped; a 0xF0 in it still resets the part to read mode.
    void drop(uint8_t value);
    void startBusy(uint64_t nowNs, uint64_t durationNs, uint8_t dq7);

    // Hooks for parts that differ from the plain JEDEC part.
    virtual void programData(uint32_t address, uint8_t value, uint64_t nowNs);
    // A command at c1 after the 0x80 set-up that is neither chip nor sector erase.
    virtual void setupCommand(uint8_t value);
    // The write that follows 0x80/0x40 (UnlockData).
    virtual void unlockData(uint32_t address, uint8_t value);
    virtual uint8_t protectionQueryByte(uint32_t index) const;

    ChipModel model_;
    std::vector<uint8_t> cells_;
    uint32_t sizeMask_ = 0;
    bool sizeIsPowerOfTwo_ = false;
    uint32_t mask_;
    uint32_t c1_;
    uint32_t c2_;
    Mode mode_ = Mode::Read;
    Step step_ = Step::Idle;
    uint64_t busyUntilNs_ = 0;
    uint8_t dq7_ = 0;
    bool toggle_ = false;
};

}  // namespace veldrune::sim

// A page-write flash chip (W29C040, W29C020, AT29C040A, AT29C010A): the
// JEDEC unlock cycles, ID mode and 0xF0 of JedecFlash, but no byte program and
// no separate erase. After 0xAA@0x5555 0x55@0x2AAA 0xA0@0x5555 the part takes
// byte loads into one page (model pageSize). Each load must come within
// byteLoadWindowUs of the one before; when that window passes without a load,
// the write cycle runs for programUs: the whole page is erased and written with
// the loaded bytes, bytes not loaded become 0xFF. A load into another page than
// the first load's is ignored. The part counts as busy from the first load to
// the end of the write cycle: reads give the status byte (DQ6 toggling, DQ7
// the complement of bit 7 of the last byte loaded). The end of the load window
// is noticed at the next access; the write cycle is timed from the window's end.
// The cell array holds the page's new contents from the loads on (the bus
// shows only the status until the cycle ends).
//
// Boot-block protection (models with protectionQuery, the W29C040): the low
// boot block is the first 16 KB, the high boot block the last 16 KB. A page
// write into a locked boot block is ignored: the page keeps its contents and
// no write cycle follows the load window.
//   0x80 then 0x60 (two full sequences): protection-query mode. Reads at 0 and
//     1 give the manufacturer and device codes, at 2 the low boot block's
//     state and at size - 14 (0x7FFF2 on a 512 KB part) the high boot block's:
//     0xFF while locked, 0x00 while unlocked. Other addresses read 0x00.
//     0xF0 returns to read mode.
//   0x80 then 0x40 (two full sequences), then 0xAA written at 0x2AAA: both boot
//     blocks are unlocked; the part is in read mode. Any other write there
//     drops the unlock.
// The boot blocks start locked when the model says bootBlocksLocked; the high
// one alone when it says highBootBlockLocked.
#pragma once

#include "sim/jedec_flash.h"

namespace veldrune::sim {

class PageWriteFlash : public JedecFlash {
public:
    static constexpr uint32_t kBootBlockSize = 0x4000;

    explicit PageWriteFlash(const ChipModel& model);

    uint8_t read(uint32_t address, uint64_t nowNs) override;
    void write(uint32_t address, uint8_t value, uint64_t nowNs) override;
    bool busy(uint64_t nowNs) const override;
    void powerCut(uint64_t nowNs) override;

    bool lowBootBlockLocked() const { return lowLocked_; }
    bool highBootBlockLocked() const { return highLocked_; }
    void setBootBlocksLocked(bool locked) { lowLocked_ = highLocked_ = locked; }

protected:
    void programData(uint32_t address, uint8_t value, uint64_t nowNs) override;
    void setupCommand(uint8_t value) override;
    void unlockData(uint32_t address, uint8_t value) override;
    uint8_t protectionQueryByte(uint32_t index) const override;

private:
    // Ends the load phase once its window has passed; the write cycle runs from
    // the window's end.
    void settle(uint64_t nowNs);
    void load(uint32_t index, uint8_t value, uint64_t nowNs);
    bool pageLocked(uint32_t pageStart) const;

    uint32_t pageSize_;
    uint64_t windowNs_;
    uint64_t cycleNs_;
    bool loading_ = false;
    uint32_t pageStart_ = 0;
    uint64_t lastLoadNs_ = 0;
    bool lowLocked_ = false;
    bool highLocked_ = false;
};

}  // namespace veldrune::sim

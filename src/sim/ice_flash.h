// The ICE28LF010: a 128 KB flash with its own command set and a write
// protection opened and closed by sequences of seven reads.
//
// Protection: the part starts protected. Seven successive reads at 0x1823,
// 0x1820, 0x1822, 0x0418, 0x041B, 0x0419, 0x041A open it for writing; the same
// reads ending in 0x040A instead of 0x041A close it again. A read at any other
// address breaks a sequence (a read at 0x1823 begins a new one). Addresses are
// taken modulo the part size.
//
// Commands (while open; writes to a protected part are ignored). Command cycles
// count only at address 0xFFFF:
//   0x20@0xFFFF, 0xD0@A        erase the 128-byte block holding A (sectorEraseUs)
//   0x30@0xFFFF, 0x30@0xFFFF   erase the whole part (chipEraseUs)
//   0x10@0xFFFF, d@A           program d at A: cell &= d (programUs)
// A second cycle that does not fit drops the command; a first cycle elsewhere
// or with another byte is ignored. While an operation runs
// reads give the status byte (DQ6 toggling on each read, DQ7 the complement of
// bit 7 of the byte programmed, 0 during an erase) and writes are ignored.
//
// Fault: ChipModel::deadBlock names a worn 128-byte block whose cells ignore
// program commands (the command still takes its time); erasing still works.
#pragma once

#include "sim/flash_part.h"

namespace veldrune::sim {

class IceFlash : public FlashPart {
public:
    static constexpr uint32_t kCommandAddress = 0xFFFF;

    explicit IceFlash(const ChipModel& model);

    const ChipModel& model() const override { return model_; }
    uint8_t read(uint32_t address, uint64_t nowNs) override;
    void write(uint32_t address, uint8_t value, uint64_t nowNs) override;
    bool busy(uint64_t nowNs) const override { return nowNs < busyUntilNs_; }
    std::vector<uint8_t>& cells() override { return cells_; }

    bool writeEnabled() const { return writeEnabled_; }

private:
    enum class Step : uint8_t { Idle, BlockErase, ChipErase, Program };

    uint32_t cellIndex(uint32_t address) const { return address % model_.size; }
    bool inDeadBlock(uint32_t index) const;
    void followReadSequence(uint32_t index);
    void erase(uint32_t start, uint32_t length, uint32_t us, uint64_t nowNs);

    ChipModel model_;
    std::vector<uint8_t> cells_;
    Step step_ = Step::Idle;
    uint8_t sequenceReads_ = 0;  // reads of the common first six matched so far
    bool writeEnabled_ = false;
    uint64_t busyUntilNs_ = 0;
    uint8_t dq7_ = 0;
    bool toggle_ = false;
};

}  // namespace veldrune::sim

/*
 * Simulates a flash part whose writes are gated by a sequence of reads and whose commands take two
 * write cycles. Each read first advances the sequence matcher, even while the part is busy, and
 * then returns a status byte or the cell. A write passes the gate and the busy check before it
 * reaches the step machine. Operations change the cells at once and only set an end time, so busy
 * is purely a comparison with the caller's clock.
 */
#include "sim/ice_flash.h"

#include <algorithm>
#include <array>

namespace veldrune::sim {

namespace {
// The six reads that the opening and closing sequences share, then the last
// read of each.
constexpr std::array<uint32_t, 6> kSequenceHead = {0x1823, 0x1820, 0x1822, 0x0418, 0x041B, 0x0419};
constexpr uint32_t kOpeningLast = 0x041A;
constexpr uint32_t kClosingLast = 0x040A;
constexpr uint32_t kEraseBlock = 128;
}  // namespace

IceFlash::IceFlash(const ChipModel& model) : model_(model) {
    if (model_.size == 0) model_.size = 1;
    cells_.assign(model_.size, 0xFF);
}

bool IceFlash::inDeadBlock(uint32_t index) const {
    // Both addresses are reduced to block numbers, so deadBlock may name any cell of the block:
    // 0x10085 and 0x100FF both give 0x201.
    return model_.deadBlock && index / kEraseBlock == cellIndex(*model_.deadBlock) / kEraseBlock;
}

void IceFlash::followReadSequence(uint32_t index) {
    // After six matches the seventh read decides. If it is neither ending, it falls through and
    // may itself begin a new sequence.
    if (sequenceReads_ == kSequenceHead.size()) {
        if (index == kOpeningLast) writeEnabled_ = true;
        if (index == kClosingLast) writeEnabled_ = false;
        sequenceReads_ = 0;
        if (index == kOpeningLast || index == kClosingLast) return;
    }
    if (index == kSequenceHead[sequenceReads_]) ++sequenceReads_;
    else sequenceReads_ = index == kSequenceHead[0] ? 1 : 0;
}

uint8_t IceFlash::read(uint32_t address, uint64_t nowNs) {
    const uint32_t index = cellIndex(address);
    followReadSequence(index);
    if (nowNs < busyUntilNs_) {
        toggle_ = !toggle_;
        return static_cast<uint8_t>((toggle_ ? 0x40 : 0x00) | dq7_);
    }
    return cells_[index];
}

void IceFlash::erase(uint32_t start, uint32_t length, uint32_t us, uint64_t nowNs) {
    busyUntilNs_ = nowNs + uint64_t{us} * 1000;
    // The old contents must be recorded before the fill, or a power cut would have nothing to go
    // back to.
    noteChange(ChangeKind::Erase, start, std::min(length, model_.size - start), nowNs, busyUntilNs_);
    std::fill_n(cells_.begin() + start, std::min(length, model_.size - start), uint8_t{0xFF});
    dq7_ = 0x00;
}

void IceFlash::write(uint32_t address, uint8_t value, uint64_t nowNs) {
    if (!writeEnabled_ || nowNs < busyUntilNs_) return;
    const uint32_t index = cellIndex(address);
    const bool atCommand = index == kCommandAddress % model_.size;
    const Step step = step_;
    // The step is cleared before the cycle is judged, so a second cycle that does not fit drops
    // the command.
    step_ = Step::Idle;
    switch (step) {
    case Step::Idle:
        if (!atCommand) return;
        if (value == 0x20) step_ = Step::BlockErase;
        else if (value == 0x30) step_ = Step::ChipErase;
        else if (value == 0x10) step_ = Step::Program;
        return;
    case Step::BlockErase:
        // Any address in the block will do: 0x10085 - 5 gives the start 0x10080.
        if (value == 0xD0) erase(index - index % kEraseBlock, kEraseBlock, model_.sectorEraseUs, nowNs);
        return;
    case Step::ChipErase:
        if (value == 0x30 && atCommand) erase(0, model_.size, model_.chipEraseUs, nowNs);
        return;
    case Step::Program:
        busyUntilNs_ = nowNs + uint64_t{model_.programUs} * 1000;
        noteChange(ChangeKind::Program, index, 1, nowNs, busyUntilNs_);
        if (!inDeadBlock(index)) cells_[index] &= value;
        // DQ7 shows the inverse of the data's top bit: programming 0x5A gives 0x80.
        dq7_ = static_cast<uint8_t>(~value & 0x80);
        return;
    }
}

}  // namespace veldrune::sim

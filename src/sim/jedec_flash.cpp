/*
 * Simulates a byte-programmed flash part driven by unlock cycles. Each write moves a step machine
 * that remembers how much of a command sequence has been seen, while a separate mode decides
 * whether reads give cells or ID bytes. Programs and erases record the old contents, change the
 * cells at once and then set a busy end time. Until that time reads return status and writes are
 * ignored. The configured faults can keep the cells unchanged or the part busy, but the command
 * sequence runs the same.
 */
#include "sim/jedec_flash.h"

#include <algorithm>

namespace veldrune::sim {

namespace {
constexpr uint64_t kNsPerUs = 1000;
}

// Only these low address bits count in an unlock cycle, so higher bits are free: with the full 15
// bits, 0x85555 is taken as 0x5555.
uint32_t JedecFlash::commandMask(Decoding decoding) {
    switch (decoding) {
    case Decoding::Mask2AA: return 0x7FF;
    case Decoding::MaskAAA: return 0xFFF;
    case Decoding::Full: break;
    }
    return 0x7FFF;
}

uint32_t JedecFlash::cycle1Address(Decoding decoding) {
    switch (decoding) {
    case Decoding::Mask2AA: return 0x555;
    case Decoding::MaskAAA: return 0xAAA;
    case Decoding::Full: break;
    }
    return 0x5555;
}

uint32_t JedecFlash::cycle2Address(Decoding decoding) {
    switch (decoding) {
    case Decoding::Mask2AA: return 0x2AA;
    case Decoding::MaskAAA: return 0x555;
    case Decoding::Full: break;
    }
    return 0x2AAA;
}

JedecFlash::JedecFlash(const ChipModel& model)
    : model_(model),
      mask_(commandMask(model.decoding)),
      c1_(cycle1Address(model.decoding)),
      c2_(cycle2Address(model.decoding)) {
    // A part has at least one cell, so that every address decodes to one.
    if (model_.size == 0) model_.size = 1;
    cells_.assign(model_.size, 0xFF);
    // Only for a power of two does masking pick the same cell as the modulo: a size of 0x80000
    // gives the mask 0x7FFFF.
    sizeIsPowerOfTwo_ = (model_.size & (model_.size - 1)) == 0;
    sizeMask_ = model_.size - 1;
}

uint8_t JedecFlash::status() {
    toggle_ = !toggle_;
    return static_cast<uint8_t>((toggle_ ? 0x40 : 0x00) | dq7_);
}

uint8_t JedecFlash::read(uint32_t address, uint64_t nowNs) {
    // Status comes before the mode, so a running operation hides both cells and ID bytes.
    if (nowNs < busyUntilNs_) return status();
    const uint32_t index = cellIndex(address);
    switch (mode_) {
    case Mode::Id: return idByte(index);
    case Mode::ProtectionQuery: return protectionQueryByte(index);
    case Mode::Read: break;
    }
    return cells_[index];
}

uint8_t JedecFlash::idByte(uint32_t index) const {
    // The extra answers are searched first and therefore override the standard ID bytes at the
    // same address.
    for (const auto& [at, value] : model_.extraIdBytes) {
        if (at == index) return value;
    }
    // With continuation, addresses 0 and 1 give 0x7F and the real codes move to 0x100 and 0x101.
    // Addresses 2 and 3 are answered below in both layouts.
    if (model_.continuation) {
        switch (index) {
        case 0:
        case 1: return 0x7F;
        case 0x100: return model_.manufacturer;
        case 0x101: return model_.device;
        default: break;
        }
    } else {
        switch (index) {
        case 0: return model_.manufacturer;
        case 1: return model_.deviceAtTwo ? 0x00 : model_.device;
        default: break;
        }
    }
    if (index == 2) return model_.deviceAtTwo ? model_.device : model_.idByte2;
    if (index == 3) return model_.idByte3;
    return 0x00;
}

uint8_t JedecFlash::protectionQueryByte(uint32_t index) const { return idByte(index); }

// A cycle that does not fit ends the sequence. If its value is 0xF0 it also leaves ID mode, so a
// single write is enough to reset, without unlock cycles.
void JedecFlash::drop(uint8_t value) {
    step_ = Step::Idle;
    if (value == 0xF0) mode_ = Mode::Read;
}

void JedecFlash::startBusy(uint64_t nowNs, uint64_t durationNs, uint8_t dq7) {
    busyUntilNs_ = operationEnd(nowNs, durationNs);
    dq7_ = dq7;
}

void JedecFlash::programData(uint32_t address, uint8_t value, uint64_t nowNs) {
    const uint32_t index = cellIndex(address);
    const uint64_t durationNs = uint64_t{model_.programUs} * kNsPerUs;
    // The old byte has to be noted before the cell changes, and with the same end time that
    // startBusy sets below, so that a power cut and the busy check agree on when the program ends.
    noteChange(ChangeKind::Program, index, 1, nowNs, operationEnd(nowNs, durationNs));
    // Programming can only clear bits. The fault check also counts the failure down, so it must be
    // called just once per operation.
    if (!programFails(index)) cells_[index] &= value;
    // DQ7 is the inverse of the data's top bit: 0x12 gives 0x80. It comes from the value written,
    // even when the program fails.
    startBusy(nowNs, uint64_t{model_.programUs} * kNsPerUs, static_cast<uint8_t>(~value & 0x80));
}

void JedecFlash::setupCommand(uint8_t value) { drop(value); }

void JedecFlash::unlockData(uint32_t /*address*/, uint8_t value) { drop(value); }

void JedecFlash::write(uint32_t address, uint8_t value, uint64_t nowNs) {
    // The step is left alone too, so writes during an operation cannot start or spoil a sequence.
    if (nowNs < busyUntilNs_) return;
    const uint32_t a = address & mask_;
    switch (step_) {
    case Step::Idle:
        if (value == 0xAA && a == c1_) step_ = Step::Unlock1;
        else drop(value);
        return;
    case Step::Unlock1:
    case Step::Setup1:
        // Both unlock pairs end with the same cycle; the current step tells whether a command or
        // the second half of an erase follows.
        if (value == 0x55 && a == c2_) step_ = step_ == Step::Unlock1 ? Step::Unlock2 : Step::Setup2;
        else drop(value);
        return;
    case Step::Unlock2:
        if (a != c1_) {
            drop(value);
            return;
        }
        step_ = Step::Idle;
        switch (value) {
        case 0x90: mode_ = Mode::Id; return;
        case 0xF0: mode_ = Mode::Read; return;
        case 0xA0:
            // Programs and erases start only from read mode. In ID mode the command is swallowed
            // and the step stays idle.
            if (mode_ == Mode::Read) step_ = Step::Program;
            return;
        case 0x80:
            if (mode_ == Mode::Read) step_ = Step::Setup;
            return;
        default: return;
        }
    case Step::Program:
        step_ = Step::Idle;
        // Whatever value arrives here is data, even 0xF0 or 0xAA.
        programData(address, value, nowNs);
        return;
    case Step::Setup:
        if (value == 0xAA && a == c1_) step_ = Step::Setup1;
        else drop(value);
        return;
    case Step::Setup2:
        if (value == 0x10 && a == c1_) {
            step_ = Step::Idle;
            // A model without a chip erase time has no such command, so the sequence ends with no
            // effect.
            if (model_.chipEraseUs == 0) return;
            noteChange(ChangeKind::Erase, 0, model_.size, nowNs,
                       operationEnd(nowNs, uint64_t{model_.chipEraseUs} * kNsPerUs));
            // A failed erase still goes busy below, so its failure shows only in the cells.
            if (!eraseFails()) std::fill(cells_.begin(), cells_.end(), uint8_t{0xFF});
            startBusy(nowNs, uint64_t{model_.chipEraseUs} * kNsPerUs, 0x00);
            return;
        }
        // The address is not compared with the command address, since it selects the sector: 0x30
        // written at 0x5FFF erases the sector holding that cell. This test precedes the one below,
        // so an erase code at the command address still erases.
        if (model_.sectorEraseCommand != 0 && value == model_.sectorEraseCommand &&
            model_.sectorSize != 0) {
            step_ = Step::Idle;
            const SectorSpan sector = sectorOf(model_, cellIndex(address));
            noteChange(ChangeKind::Erase, sector.start, sector.length, nowNs,
                       operationEnd(nowNs, uint64_t{model_.sectorEraseUs} * kNsPerUs));
            if (!eraseFails()) std::fill_n(cells_.begin() + sector.start, sector.length, uint8_t{0xFF});
            startBusy(nowNs, uint64_t{model_.sectorEraseUs} * kNsPerUs, 0x00);
            return;
        }
        // Other values at the command address go to setupCommand, which here simply drops the
        // sequence.
        if (a == c1_) setupCommand(value);
        else drop(value);
        return;
    case Step::UnlockData:
        unlockData(address, value);
        return;
    }
}

}  // namespace veldrune::sim

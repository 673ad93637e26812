#include "sim/page_write_flash.h"

#include <algorithm>

namespace veldrune::sim {

PageWriteFlash::PageWriteFlash(const ChipModel& model)
    : JedecFlash(model),
      pageSize_(std::clamp<uint32_t>(model.pageSize, 1, model_.size)),
      windowNs_(uint64_t{model.byteLoadWindowUs} * 1000),
      cycleNs_(uint64_t{model.programUs} * 1000),
      lowLocked_(model.protectionQuery && model.bootBlocksLocked),
      highLocked_(model.protectionQuery && (model.bootBlocksLocked || model.highBootBlockLocked)) {}

bool PageWriteFlash::pageLocked(uint32_t pageStart) const {
    if (lowLocked_ && pageStart < kBootBlockSize) return true;
    return highLocked_ && pageStart + kBootBlockSize >= model_.size;
}

void PageWriteFlash::settle(uint64_t nowNs) {
    if (!loading_ || nowNs - lastLoadNs_ <= windowNs_) return;
    loading_ = false;
    if (!pageLocked(pageStart_)) startBusy(lastLoadNs_ + windowNs_, cycleNs_, dq7_);
}

bool PageWriteFlash::busy(uint64_t nowNs) const {
    if (loading_) {
        return nowNs - lastLoadNs_ <= windowNs_ ||
               (!pageLocked(pageStart_) && nowNs < lastLoadNs_ + windowNs_ + cycleNs_);
    }
    return JedecFlash::busy(nowNs);
}

uint8_t PageWriteFlash::read(uint32_t address, uint64_t nowNs) {
    settle(nowNs);
    if (loading_) return status();
    return JedecFlash::read(address, nowNs);
}

void PageWriteFlash::write(uint32_t address, uint8_t value, uint64_t nowNs) {
    settle(nowNs);
    if (loading_) {
        load(cellIndex(address), value, nowNs);
        return;
    }
    JedecFlash::write(address, value, nowNs);
}

void PageWriteFlash::programData(uint32_t address, uint8_t value, uint64_t nowNs) {
    const uint32_t index = cellIndex(address);
    // The page is the pageSize-aligned run that holds the first load; a last,
    // shorter page of an odd-sized part is clipped to the part's end.
    pageStart_ = std::min(index - index % pageSize_, model_.size - pageSize_);
    // The cells take the page's new contents as the bytes come: the bus sees
    // only the status until the write cycle ends, and the cell array is
    // always what the part will hold.
    if (!pageLocked(pageStart_)) {
        // The times are set when the load window ends (powerCut).
        noteChange(ChangeKind::Rewrite, pageStart_, pageSize_, 0, 0);
        std::fill_n(cells_.begin() + pageStart_, pageSize_, uint8_t{0xFF});
    }
    loading_ = true;
    load(index, value, nowNs);
}

void PageWriteFlash::load(uint32_t index, uint8_t value, uint64_t nowNs) {
    if (index < pageStart_ || index - pageStart_ >= pageSize_) return;
    // A cell that refuses to program keeps the page erase's 0xFF.
    if (!pageLocked(pageStart_) && !programFails(index)) cells_[index] = value;
    lastLoadNs_ = nowNs;
    dq7_ = static_cast<uint8_t>(~value & 0x80);
}

void PageWriteFlash::powerCut(uint64_t nowNs) {
    if (pending_.empty()) return;
    const uint64_t cycleStart = lastLoadNs_ + windowNs_;
    if (loading_ && nowNs <= cycleStart) {
        // The loads sat in the page buffer: the page was not touched yet.
        std::copy(pending_.before.begin(), pending_.before.end(), cells_.begin() + pending_.first);
        return;
    }
    // The write cycle of the last page loaded runs from the window's end.
    pending_.startNs = cycleStart;
    pending_.endNs = operationEnd(cycleStart, cycleNs_);
    FlashPart::powerCut(nowNs);
}

void PageWriteFlash::setupCommand(uint8_t value) {
    if (model_.protectionQuery && value == 0x60) {
        step_ = Step::Idle;
        mode_ = Mode::ProtectionQuery;
    } else if (model_.protectionQuery && value == 0x40) {
        step_ = Step::UnlockData;
    } else {
        drop(value);
    }
}

void PageWriteFlash::unlockData(uint32_t address, uint8_t value) {
    if (value == 0xAA && (address & mask_) == c2_) {
        step_ = Step::Idle;
        lowLocked_ = highLocked_ = false;
    } else {
        drop(value);
    }
}

uint8_t PageWriteFlash::protectionQueryByte(uint32_t index) const {
    if (index == 0) return model_.manufacturer;
    if (index == 1) return model_.device;
    if (index == 2) return lowLocked_ ? 0xFF : 0x00;
    if (model_.size >= 16 && index == model_.size - 14) return highLocked_ ? 0xFF : 0x00;
    return 0x00;
}

}  // namespace veldrune::sim

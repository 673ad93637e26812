// A serial flash chip (SST25VF040, M25P40) behind the drive controller's
// serial-flash buffer. The controller moves data to and from the cells and
// starts the part's own operations: sector erase (model sectorSize, taking
// sectorEraseUs) and page program in 256-byte pages (taking programUs each).
// While one runs the part is busy and refuses another. Bus cycles reach the
// cells directly: read() returns the cell at the address modulo the size,
// write() is ignored.
#pragma once

#include <cstddef>
#include <span>

#include "sim/flash_part.h"

namespace veldrune::sim {

class SerialFlash : public FlashPart {
public:
    static constexpr uint32_t kPageSize = 256;

    explicit SerialFlash(const ChipModel& model);

    const ChipModel& model() const override { return model_; }
    uint8_t read(uint32_t address, uint64_t nowNs) override;
    void write(uint32_t address, uint8_t value, uint64_t nowNs) override;
    bool busy(uint64_t nowNs) const override { return nowNs < busyUntilNs_; }
    std::vector<uint8_t>& cells() override { return cells_; }

    // Erases the sector holding address (modulo the size) to 0xFF. Returns
    // false, doing nothing, while the part is busy.
    bool eraseSector(uint32_t address, uint64_t nowNs) override;
    // Programs data into the 256-byte page holding address: bits go from 1 to
    // 0 only, and a run past the page's end wraps to its start, as on the real
    // part (of more than 256 bytes only the last 256 count). Returns false,
    // doing nothing, while the part is busy.
    bool program(uint32_t address, std::span<const uint8_t> data, uint64_t nowNs) override;
    uint64_t busyUntilNs() const { return busyUntilNs_; }

private:
    uint32_t cellIndex(uint32_t address) const { return address % model_.size; }

    ChipModel model_;
    std::vector<uint8_t> cells_;
    uint64_t busyUntilNs_ = 0;
};

}  // namespace veldrune::sim

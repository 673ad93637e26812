// Flash chips of the simulated drive. A part is addressed with full addresses
// and decodes them as the real part would: command addresses on its own
// address bits, cells modulo its size. Parts keep their own time: an embedded
// operation ends at a virtual time, and status reads answer from the clock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/power_cut.h"

namespace veldrune::sim {

// Address bits on which a part latches its unlock cycles.
enum class Decoding {
    Full,     // 15 bits: 0x5555 / 0x2AAA
    Mask2AA,  // 11 bits: 0x555 / 0x2AA
    MaskAAA,  // 12 bits: 0xAAA / 0x555 (16-bit parts in byte mode)
};

enum class ChipKind {
    Jedec,      // byte program, sector/block/chip erase
    PageWrite,  // W29C040 / AT29C0x0 style: a page load programs (and erases) a page
    Serial,     // behind the drive controller's serial-flash buffer
    Ice,        // ICE28LF010, its own command set
};

struct ChipModel {
    std::string name;            // catalogue model name, e.g. "SST39SF040"
    ChipKind kind = ChipKind::Jedec;
    uint8_t manufacturer = 0;
    uint8_t device = 0;
    uint32_t size = 0;           // bytes
    Decoding decoding = Decoding::Full;
    bool deviceAtTwo = false;    // byte-mode 16-bit part: device code at byte address 2
    bool continuation = false;   // ID mode gives 0x7F at 0 and 1; real codes at 0x100/0x101
    uint8_t idByte2 = 0x00;      // ID-mode byte at address 2 (8-bit parts; protection flag)
    uint8_t idByte3 = 0x00;      // ID-mode byte at address 3
    // Extra ID-mode answers (address, value), e.g. F49B002UA's 4/8/12.
    std::vector<std::pair<uint32_t, uint8_t>> extraIdBytes;
    bool protectionQuery = false;  // W29C040: 0x80/0x60 query, 0x80/0x40 + 0xAA@0x2AAA unlock
    bool bootBlocksLocked = false; // initial lock state of a protectionQuery part
    bool highBootBlockLocked = false;  // the high boot block starts locked (also without bootBlocksLocked)
    uint32_t sectorSize = 0;       // erase unit of the sector/block erase command
    // Boot-block parts: the sizes of the unequal sectors in address order from
    // 0, covering the part; empty when every sector is sectorSize.
    std::vector<uint32_t> sectorSizes;
    uint8_t sectorEraseCommand = 0x30;  // 0x30, 0x50, or 0 when the part has none
    uint32_t sectorEraseUs = 0;
    uint32_t chipEraseUs = 0;
    uint32_t programUs = 0;        // byte program (Jedec) or page write cycle (PageWrite)
    uint32_t pageSize = 0;         // PageWrite: page size
    uint32_t byteLoadWindowUs = 150;  // PageWrite: time allowed between byte loads
    // Fault of an Ice part: a worn 128-byte block (any address inside it)
    // whose cells no longer take programming; they keep the bits they have.
    std::optional<uint32_t> deadBlock;
};

// The sector that holds cell index: its first cell and its length (clipped to
// the part). A model without a sector size has one sector, the whole part.
struct SectorSpan {
    uint32_t start = 0;
    uint32_t length = 0;
};
SectorSpan sectorOf(const ChipModel& model, uint32_t index);

// How a part fails, as the machine file's [drive.faults] sets it.
struct FlashFaults {
    static constexpr int64_t ALWAYS = -1;
    // Cells (address modulo the size) that refuse to take a program: the
    // number of program operations on each that fail, or ALWAYS.
    std::vector<std::pair<uint32_t, int64_t>> programFails;
    // Erase operations (chip, sector) that leave the cells as they were; ALWAYS: all.
    int64_t eraseFails = 0;
    // The first program or erase never ends: the part stays busy.
    bool busyForever = false;
};

class FlashPart {
public:
    virtual ~FlashPart() = default;

    virtual const ChipModel& model() const = 0;

    // One read or write bus cycle at a full address, at virtual time nowNs.
    virtual uint8_t read(uint32_t address, uint64_t nowNs) = 0;
    virtual void write(uint32_t address, uint8_t value, uint64_t nowNs) = 0;

    // True while an embedded operation runs.
    virtual bool busy(uint64_t nowNs) const = 0;

    // The cell array (model().size bytes), for loading and saving the image and
    // for the serial-flash controller, which moves blocks to and from it.
    virtual std::vector<uint8_t>& cells() = 0;

    // Serial parts: the operations that the drive controller starts. Both do
    // nothing and return false while the part is busy; other parts have none.
    virtual bool eraseSector(uint32_t /*address*/, uint64_t /*nowNs*/) { return false; }
    virtual bool program(uint32_t /*address*/, std::span<const uint8_t> /*data*/, uint64_t /*nowNs*/) {
        return false;
    }

    // Fault addresses are taken modulo the part's size, as the part decodes them.
    virtual void setFaults(const FlashFaults& faults) {
        faults_ = faults;
        const uint32_t size = model().size == 0 ? 1 : model().size;
        for (auto& fault : faults_.programFails) fault.first %= size;
    }
    const FlashFaults& faults() const { return faults_; }

    // The power fails at nowNs: an embedded operation that has not ended
    // leaves its cells part way (sim/power_cut.h).
    virtual void powerCut(uint64_t nowNs) { applyPowerCut(pending_, cells(), nowNs); }

    // The embedded operations the part has begun, by kind: what wears a
    // real part (its erase and program cycles).
    struct Cycles {
        uint64_t programs = 0;  // byte or page programs
        uint64_t erases = 0;    // sector, block or chip erases
        uint64_t rewrites = 0;  // page writes that erase and program their page
    };
    const Cycles& cycles() const { return cycles_; }

protected:
    // Called before an operation changes cells [first, first + length): they
    // are kept so that a power cut before endNs can leave them part way.
    void noteChange(ChangeKind kind, uint32_t first, uint32_t length, uint64_t startNs, uint64_t endNs) {
        std::vector<uint8_t>& all = cells();
        const uint32_t end = std::min<uint32_t>(first + length, static_cast<uint32_t>(all.size()));
        pending_.kind = kind;
        pending_.first = first;
        pending_.before.assign(all.begin() + first, all.begin() + std::max(first, end));
        pending_.startNs = startNs;
        pending_.endNs = endNs;
        if (kind == ChangeKind::Program) ++cycles_.programs;
        if (kind == ChangeKind::Erase) ++cycles_.erases;
        if (kind == ChangeKind::Rewrite) ++cycles_.rewrites;
    }

    // A program of the cell fails (and is counted) as the faults say.
    bool programFails(uint32_t index) {
        for (auto& [cell, times] : faults_.programFails) {
            if (cell != index || times == 0) continue;
            if (times != FlashFaults::ALWAYS) --times;
            return true;
        }
        return false;
    }
    bool eraseFails() {
        if (faults_.eraseFails == 0) return false;
        if (faults_.eraseFails != FlashFaults::ALWAYS) --faults_.eraseFails;
        return true;
    }
    // End time of an embedded operation of durationNs started at nowNs.
    uint64_t operationEnd(uint64_t nowNs, uint64_t durationNs) const {
        return faults_.busyForever ? std::numeric_limits<uint64_t>::max() : nowNs + durationNs;
    }

    FlashFaults faults_;
    PendingChange pending_;
    Cycles cycles_;
};

// The catalogue of real parts, by model name.
const std::vector<ChipModel>& chipCatalogue();
const ChipModel* findChipModel(std::string_view name);

// A part built from a model; its cells start erased (0xFF).
std::unique_ptr<FlashPart> makeFlashPart(const ChipModel& model);

}  // namespace veldrune::sim

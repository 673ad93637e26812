// Flash chips of the simulated drive. A part is addressed with full addresses
// and decodes them as the real part would: command addresses on its own
// address bits, cells modulo its size. Parts keep their own time: an embedded
// operation ends at a virtual time, and status reads answer from the clock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
};

// The catalogue of real parts, by model name.
const std::vector<ChipModel>& chipCatalogue();
const ChipModel* findChipModel(std::string_view name);

// A part built from a model; its cells start erased (0xFF).
std::unique_ptr<FlashPart> makeFlashPart(const ChipModel& model);

}  // namespace veldrune::sim

// One 64 KB bank of an image, held as two 32 KB slots (slots 2 and 3 exist
// for the callers that walk them but are never filled by the reader), with a
// cursor that the walking loops move.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace veldrune::image {

constexpr uint32_t SLOT_SIZE = 32 * 1024;
constexpr uint32_t BANK_SIZE = 64 * 1024;

class BankBuffers {
public:
    // Obtains a 32 KB buffer filled with 0xFF for the slot (ERR_MEMORY if none).
    void allocBankBuffer(int slot);
    // Releases every filled slot and empties it.
    void freeBankBuffers();
    // Releases the buffer of one slot, if it holds one, and empties the slot.
    void freeBankBuffer(int slot);

    bool holds(int slot) const { return slots_[slot] != nullptr; }
    uint8_t* slot(int index) { return slots_[index].get(); }
    const uint8_t* slot(int index) const { return slots_[index].get(); }

    // Cursor of the walking loops.
    uint8_t currentSlot = 0;
    uint32_t currentOffset = 0;
    // Bytes held for the bank; every successful load sets it to 65,536.
    uint32_t bankLength = 0;

    // The byte at the cursor; the current slot must hold a buffer.
    uint8_t* current() { return slots_[currentSlot].get() + currentOffset; }

private:
    std::array<std::unique_ptr<uint8_t[]>, 4> slots_{};
};

}  // namespace veldrune::image

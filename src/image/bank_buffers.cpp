#include "image/bank_buffers.h"

#include <cstring>
#include <new>

#include "base/error_code.h"

namespace veldrune::image {

void BankBuffers::allocBankBuffer(int slot) {
    auto& holder = slots_.at(static_cast<size_t>(slot));
    std::unique_ptr<uint8_t[]> buffer;
    try {
        buffer.reset(new uint8_t[SLOT_SIZE]);
    } catch (const std::bad_alloc&) {
        base::fatalError(base::ERR_MEMORY);
    }
    // Erased flash reads 0xFF: every offset that the image does not give keeps it.
    std::memset(buffer.get(), 0xFF, SLOT_SIZE);
    holder = std::move(buffer);
}

void BankBuffers::freeBankBuffers() {
    for (auto& holder : slots_) holder.reset();
}

void BankBuffers::freeBankBuffer(int slot) { slots_.at(static_cast<size_t>(slot)).reset(); }

}  // namespace veldrune::image

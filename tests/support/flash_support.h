// Support for the tests of programming and erase: the flash state of an
// identified catalogue chip, a bank buffer with a pattern, and the register
// writes of a run of the port trace.
#pragma once

#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "flash/flash_state.h"
#include "image/image.h"
#include "support/link_support.h"
#include "sim/flash_part.h"

namespace veldrune::flash::test {

// What identification leaves for a catalogue chip.
inline FlashState identified(const std::string& chip, uint16_t algorithm, uint32_t pageSize = 128,
                             uint32_t sectorSize = 0x10000) {
    const sim::ChipModel* model = sim::findChipModel(chip);
    FlashState flash;
    if (model == nullptr) return flash;
    flash.type.manufacturerCode = model->manufacturer;
    flash.type.deviceCode = model->device;
    if (model->kind == sim::ChipKind::Serial) flash.type.manufacturerCode = 0x00;
    flash.type.algorithm = algorithm;
    flash.type.flashSize = model->size;
    flash.type.sectorSize = sectorSize;
    flash.type.chipName = chip;
    flash.quirks = chipQuirks(flash.type.manufacturerCode, flash.type.deviceCode);
    flash.writeAlgorithm = algorithm;
    flash.pageSize = pageSize;
    return flash;
}

// A 64 KB bank filled with a pattern that has a few 0xFF bytes.
inline void fillBank(std::vector<uint8_t>& bank, uint32_t seed) {
    uint32_t state = seed * 2654435761u + 7u;
    bank.assign(image::BANK_SIZE, 0xFF);
    for (uint32_t i = 0; i < image::BANK_SIZE; ++i) {
        state = state * 1103515245u + 12345u;
        uint8_t byte = static_cast<uint8_t>(state >> 16);
        bank[i] = (byte % 11 == 0) ? 0xFF : byte;
    }
}

// count bytes of the bank from offset in its half (0: the first 32 KB, 1: the second).
inline std::vector<uint8_t> bankBytes(const std::vector<uint8_t>& bank, int half, uint32_t offset, uint32_t count) {
    const auto from = bank.begin() + half * 0x8000 + offset;
    return std::vector<uint8_t>(from, from + count);
}

inline std::vector<uint8_t> cellRange(sim::FlashPart& part, uint32_t from, uint32_t count) {
    return std::vector<uint8_t>(part.cells().begin() + from, part.cells().begin() + from + count);
}

inline uint16_t sum16(const std::vector<uint8_t>& bytes) {
    return static_cast<uint16_t>(std::accumulate(bytes.begin(), bytes.end(), 0u));
}

// The register writes since trace entry `from`, as (offset from base, value),
// leaving out the select byte that a wait writes on each pass that found the
// controller not yet done.
inline std::vector<std::pair<int, uint8_t>> writesSince(const std::vector<sim::TraceEntry>& trace, size_t from,
                                                        uint16_t base) {
    std::vector<std::pair<int, uint8_t>> writes;
    for (size_t i = from; i < trace.size(); ++i) {
        const sim::TraceEntry& e = trace[i];
        if (!e.out || e.word) continue;
        const int reg = e.port - base;
        const bool afterPoll = i > from && !trace[i - 1].out &&
                               (trace[i - 1].port == base + 7 || trace[i - 1].port == base + 2);
        if (reg == 6 && afterPoll) continue;
        writes.emplace_back(reg, static_cast<uint8_t>(e.value));
    }
    return writes;
}

// Builds an expected list of register writes.
class Writes {
public:
    Writes& operator()(int reg, uint8_t value) {
        list.emplace_back(reg, value);
        return *this;
    }
    std::vector<std::pair<int, uint8_t>> list;
};

inline ::testing::AssertionResult sameWrites(const std::vector<std::pair<int, uint8_t>>& actual,
                                             const std::vector<std::pair<int, uint8_t>>& expected) {
    const size_t n = std::min(actual.size(), expected.size());
    for (size_t i = 0; i <= n; ++i) {
        if (i < n && actual[i] == expected[i]) continue;
        if (i == n && actual.size() == expected.size()) break;
        auto show = [](const std::vector<std::pair<int, uint8_t>>& list, size_t k) {
            std::ostringstream text;
            if (k < list.size()) text << "+" << list[k].first << " <- " << std::hex << int{list[k].second};
            else text << "-";
            return text.str();
        };
        std::ostringstream text;
        text << "writes differ at " << i << " (" << actual.size() << " made, " << expected.size() << " expected)\n";
        for (size_t k = i >= 3 ? i - 3 : 0; k < i + 4 && k < std::max(actual.size(), expected.size()); ++k)
            text << (k == i ? " >> " : "    ") << show(actual, k) << "  |  " << show(expected, k) << "\n";
        return ::testing::AssertionFailure() << text.str();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace veldrune::flash::test

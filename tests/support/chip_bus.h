// Test helper: one flash part on a bus whose every cycle takes a microsecond
// of virtual time, with the two command-address sets the tool uses.
#pragma once

#include <memory>
#include <stdexcept>
#include <string_view>

#include "sim/flash_part.h"

namespace veldrune::sim::testing {

struct ChipBus {
    static constexpr uint64_t kCycleNs = 1000;

    explicit ChipBus(const ChipModel& model) : part(makeFlashPart(model)) {}
    explicit ChipBus(std::string_view name) : ChipBus(lookup(name)) {}

    static const ChipModel& lookup(std::string_view name) {
        const ChipModel* model = findChipModel(name);
        if (model == nullptr) throw std::invalid_argument("no such chip model");
        return *model;
    }

    uint8_t r(uint32_t address) {
        now += kCycleNs;
        return part->read(address, now);
    }
    void w(uint32_t address, uint8_t value) {
        now += kCycleNs;
        part->write(address, value, now);
    }
    void waitUs(uint64_t us) { now += us * 1000; }

    // The tool's three-cycle command on the standard (0x5555/0x2AAA) or the
    // alternate (0xAAAA/0x5555) set, and the variant with a free third cycle.
    void command(uint8_t value, bool alternate = false) {
        commandAt(alternate ? 0xAAAA : 0x5555, value, alternate);
    }
    void commandAt(uint32_t address, uint8_t value, bool alternate = false) {
        w(alternate ? 0xAAAA : 0x5555, 0xAA);
        w(alternate ? 0x5555 : 0x2AAA, 0x55);
        w(address, value);
    }
    bool busy() const { return part->busy(now); }
    std::vector<uint8_t>& cells() { return part->cells(); }

    std::unique_ptr<FlashPart> part;
    uint64_t now = 0;
};

}  // namespace veldrune::sim::testing

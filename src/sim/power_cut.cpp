/*
 * Turns the finished result of an interrupted flash operation into a partly done one.
 * applyPowerCut converts the cut time into a fraction and passes it, cell by cell, to the program
 * or erase helper. The cells must still hold the finished result on entry, because they are read
 * as the target and then overwritten in place.
 */
#include "sim/power_cut.h"

#include <algorithm>

namespace veldrune::sim {

namespace {

uint64_t mix(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint8_t programmedPart(uint8_t before, uint8_t after, double done) {
    // At done = 0.5, bits is 4 and notYet 0xF0, so 0xFF going to 0x00 reads 0xF0. The AND with
    // before keeps a 0 from becoming 1.
    const int bits = std::clamp(static_cast<int>(done * 8), 0, 8);
    const uint8_t notYet = static_cast<uint8_t>(0xFF << bits);
    return static_cast<uint8_t>(before & (after | notYet));
}

uint8_t erasedPart(uint32_t cell, uint8_t before, double done) {
    const uint64_t h = mix(cell);
    const auto limit = static_cast<uint32_t>(done * 256);
    if ((h & 0xFF) < limit) return 0xFF;
    uint8_t value = before;
    for (int bit = 0; bit < 8; ++bit)
        if (((h >> (8 + 7 * bit)) & 0xFF) < limit) value = static_cast<uint8_t>(value | (1u << bit));
    return value;
}

}  // namespace

void applyPowerCut(const PendingChange& change, std::vector<uint8_t>& cells, uint64_t nowNs) {
    if (change.empty() || nowNs >= change.endNs) return;
    const double span = static_cast<double>(change.endNs - change.startNs);
    const double done = nowNs <= change.startNs || span <= 0 ? 0.0 : static_cast<double>(nowNs - change.startNs) / span;
    for (size_t i = 0; i < change.before.size() && change.first + i < cells.size(); ++i) {
        const auto cell = static_cast<uint32_t>(change.first + i);
        const uint8_t before = change.before[i];
        uint8_t& value = cells[cell];
        switch (change.kind) {
            case ChangeKind::Program: value = programmedPart(before, value, done); break;
            case ChangeKind::Erase:
                // A cell that an erase fault left as it was stays so.
                if (value == 0xFF) value = erasedPart(cell, before, done);
                break;
            case ChangeKind::Rewrite:
                // Each half is stretched to 0 to 1: done = 0.75 gives 0.5 of the program phase.
                value = done < 0.5 ? erasedPart(cell, before, done * 2)
                                   : programmedPart(0xFF, value, done * 2 - 1);
                break;
        }
    }
}

}  // namespace veldrune::sim

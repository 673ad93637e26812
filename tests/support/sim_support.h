// Helpers for the simulator's own tests: a plain memory flash part that records
// its bus cycles, and a small driver that moves the task-file registers of a
// simulated machine the way the tool does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/machine.h"

namespace veldrune::sim::testing {

// Cells answer reads directly; writes are stored and recorded. No commands.
class MemoryFlash : public FlashPart {
public:
    explicit MemoryFlash(uint32_t size, ChipKind kind = ChipKind::Jedec) : cells_(size) {
        model_.name = "memory";
        model_.kind = kind;
        model_.size = size;
        for (uint32_t i = 0; i < size; ++i) cells_[i] = static_cast<uint8_t>((i * 7) ^ (i >> 8) ^ (i >> 16));
    }
    const ChipModel& model() const override { return model_; }
    uint8_t read(uint32_t address, uint64_t) override {
        reads.push_back(address);
        return cells_[address % cells_.size()];
    }
    void write(uint32_t address, uint8_t value, uint64_t) override {
        writes.emplace_back(address, value);
        cells_[address % cells_.size()] = value;
    }
    bool busy(uint64_t) const override { return false; }
    std::vector<uint8_t>& cells() override { return cells_; }

    std::vector<uint32_t> reads;
    std::vector<std::pair<uint32_t, uint8_t>> writes;

private:
    ChipModel model_;
    std::vector<uint8_t> cells_;
};

// Puts a MemoryFlash into the drive at position and returns it.
inline MemoryFlash& useMemoryFlash(Machine& machine, int position, uint32_t size = 0x100000,
                                   ChipKind kind = ChipKind::Jedec) {
    auto part = std::make_unique<MemoryFlash>(size, kind);
    MemoryFlash& ref = *part;
    machine.drive(position)->replaceFlash(std::move(part));
    return ref;
}

// The register moves of the tool for one drive (channel base and select byte).
struct Tool {
    Machine& m;
    uint16_t base = 0x1F0;
    uint8_t select = 0xA0;

    uint8_t in(int reg) { return m.portReadByte(static_cast<uint16_t>(base + reg)); }
    void out(int reg, uint8_t value) { m.portWriteByte(static_cast<uint16_t>(base + reg), value); }

    // The status wait: returns the number of passes that found the status not
    // yet `expected` (each pass rewrites the device register), or -1 after
    // `limit` passes.
    int waitStatus(uint8_t expected, int limit = 100000) {
        for (int passes = 0; passes < limit; ++passes) {
            if (in(7) == expected) return passes;
            out(6, select);
        }
        return -1;
    }

    void enter(uint8_t key) {
        out(6, select);
        in(7);
        out(3, key);
        out(7, 0x80);
    }
    void leave() { out(7, 0x81); }

    // IDE dialect: features carries bits 17-19, the strobes bit 16.
    uint8_t ideRead(uint32_t address, uint8_t ready = 0x70) {
        const uint8_t h = static_cast<uint8_t>(((address >> 16) & 1) << 7);
        out(1, static_cast<uint8_t>((address >> 17) & 7));
        out(2, h | 0x15);
        out(5, static_cast<uint8_t>(address >> 8));
        out(4, static_cast<uint8_t>(address));
        waitStatus(ready);
        out(2, h | 0x20);
        out(2, h | 0x08);
        return in(3);
    }
    void ideWrite(uint32_t address, uint8_t value, uint8_t ready = 0x70) {
        const uint8_t h = static_cast<uint8_t>(((address >> 16) & 1) << 7);
        out(1, static_cast<uint8_t>((address >> 17) & 7));
        out(2, h | 0x15);
        out(5, static_cast<uint8_t>(address >> 8));
        out(4, static_cast<uint8_t>(address));
        waitStatus(ready);
        out(3, value);
        for (uint8_t code : {0x20, 0x40, 0x42, 0x01}) out(2, h | code);
    }

    // SATA dialect: bits 16-19 ride in the device register.
    uint8_t sataRead(uint32_t address, uint8_t ready = 0x70) {
        out(4, static_cast<uint8_t>(address));
        out(5, static_cast<uint8_t>(address >> 8));
        out(6, static_cast<uint8_t>(select + (address >> 16)));
        out(7, 0x00);
        waitStatus(ready);
        return in(3);
    }
    void sataWrite(uint32_t address, uint8_t value, uint8_t ready = 0x70) {
        out(3, value);
        out(4, static_cast<uint8_t>(address));
        out(5, static_cast<uint8_t>(address >> 8));
        out(6, static_cast<uint8_t>(select + (address >> 16)));
        out(7, 0x01);
        waitStatus(ready);
    }
};

}  // namespace veldrune::sim::testing

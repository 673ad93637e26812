// Test bench for the link and flash layers: a simulated PC with one optical
// drive, a Link bound to it as the tool binds it, checks of the port trace
// against expected register steps, and a flash part wrapper that records the
// chip's bus cycles in order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "link/link.h"
#include "sim/flash_part.h"
#include "sim/machine.h"
#include "sim/trace.h"
#include "support/temp_dir.h"

namespace veldrune::link::test {

// A machine file with one optical drive. driveLines go into the [[drive]]
// table, chipLines into its [drive.chip] table. A watchdog Esc after five
// virtual seconds (or escAfterMs) makes a wait that never ends fail quickly
// instead of hang.
inline std::string machineToml(int position, const std::string& dialect, const std::string& chip,
                               const std::string& driveLines = "", const std::string& chipLines = "",
                               int escAfterMs = 5000) {
    std::string text = "[[drive]]\nposition = " + std::to_string(position) + "\ndialect = \"" + dialect +
                       "\"\nflash = \"" + chip + "\"\n" + driveLines;
    if (!chipLines.empty()) text += "[drive.chip]\n" + chipLines;
    text += "[keyboard]\nesc_after_ms = " + std::to_string(escAfterMs) + "\n";
    return text;
}

// One expected piece of the port trace.
struct Step {
    enum Kind { Out, In, StatusWait, ControlWait };
    Kind kind = Out;
    uint16_t port = 0;  // Out/In: the port; waits: the channel base
    int value = -1;     // Out: value written; In: value read (-1: any); StatusWait: ready; ControlWait: mask
    uint8_t select = 0; // waits: the select byte written to +6 on every pass
    int minPasses = 0;  // waits: passes that must find the controller not yet done
};

// Builds the expected steps of one channel.
class Expect {
public:
    Expect(uint16_t base, uint8_t select, uint8_t ready = STATUS_READY)
        : base_(base), select_(select), ready_(ready) {}

    Expect& out(int reg, uint8_t value) {
        steps_.push_back({Step::Out, port(reg), value, 0, 0});
        return *this;
    }
    Expect& in(int reg, int value = -1) {
        steps_.push_back({Step::In, port(reg), value, 0, 0});
        return *this;
    }
    // The status wait: (status not ready, select to +6)*, then the ready status.
    Expect& waitReady(int minPasses = 0) {
        steps_.push_back({Step::StatusWait, base_, ready_, select_, minPasses});
        return *this;
    }
    // The control wait: (busy bits set, select to +6)*, then the bits clear.
    Expect& waitControl(uint8_t mask, int minPasses = 0) {
        steps_.push_back({Step::ControlWait, base_, mask, select_, minPasses});
        return *this;
    }
    const std::vector<Step>& steps() const { return steps_; }
    uint16_t port(int reg) const { return static_cast<uint16_t>(base_ + reg); }

private:
    uint16_t base_;
    uint8_t select_;
    uint8_t ready_;
    std::vector<Step> steps_;
};

inline std::string describe(const Step& s) {
    std::ostringstream text;
    text << std::hex;
    switch (s.kind) {
    case Step::Out: text << "out " << s.port << " " << s.value; break;
    case Step::In:
        text << "in " << s.port;
        if (s.value >= 0) text << " " << s.value;
        break;
    case Step::StatusWait: text << "status wait for " << s.value << " on " << s.port + 7; break;
    case Step::ControlWait: text << "control wait, mask " << s.value << " on " << s.port + 2; break;
    }
    return text.str();
}

// The trace from entry `from` on is exactly the expected steps.
inline ::testing::AssertionResult traceFollows(const std::vector<sim::TraceEntry>& trace, size_t from,
                                               const Expect& expect) {
    size_t i = from;
    auto fail = [&](size_t step, const std::string& why) {
        std::ostringstream text;
        text << "step " << step << " (" << describe(expect.steps()[step]) << "), trace entry " << i - from
             << ": " << why << "\n";
        size_t first = i >= from + 4 ? i - 4 : from;
        for (size_t k = first; k < std::min(trace.size(), i + 4); ++k)
            text << (k == i ? " >> " : "    ") << sim::formatTraceEntry(trace[k]) << "\n";
        return ::testing::AssertionFailure() << text.str();
    };
    auto is = [&](bool out, uint16_t port) {
        return i < trace.size() && trace[i].out == out && !trace[i].word && trace[i].port == port;
    };
    const std::vector<Step>& steps = expect.steps();
    for (size_t k = 0; k < steps.size(); ++k) {
        const Step& s = steps[k];
        switch (s.kind) {
        case Step::Out:
        case Step::In:
            if (!is(s.kind == Step::Out, s.port)) return fail(k, "other access");
            if (s.value >= 0 && trace[i].value != s.value) return fail(k, "other value");
            ++i;
            break;
        case Step::StatusWait:
        case Step::ControlWait: {
            const bool status = s.kind == Step::StatusWait;
            const uint16_t polled = static_cast<uint16_t>(s.port + (status ? 7 : 2));
            int passes = 0;
            for (;;) {
                if (!is(false, polled)) return fail(k, "no poll");
                const uint16_t v = trace[i].value;
                if (status ? v == s.value : (v & s.value) == 0) break;
                ++i;
                if (!is(true, static_cast<uint16_t>(s.port + 6)) || trace[i].value != s.select)
                    return fail(k, "a pass without the select byte to the device register");
                ++i;
                ++passes;
            }
            if (passes < s.minPasses) return fail(k, "fewer passes than expected: " + std::to_string(passes));
            ++i;
            break;
        }
        }
    }
    if (i != trace.size()) {
        std::ostringstream text;
        text << "trace goes on after the last step:\n";
        for (size_t k = i; k < std::min(trace.size(), i + 4); ++k) text << "    " << sim::formatTraceEntry(trace[k]) << "\n";
        return ::testing::AssertionFailure() << text.str();
    }
    return ::testing::AssertionSuccess();
}

// One bus cycle of the flash chip.
struct BusCycle {
    bool write = false;
    uint32_t address = 0;
    int value = -1;  // writes: the value; reads: the value answered (-1 in expectations: any)
    uint64_t timeNs = 0;
};

inline BusCycle writeCycle(uint32_t address, uint8_t value) { return {true, address, value, 0}; }
inline BusCycle readCycle(uint32_t address) { return {false, address, -1, 0}; }

// The three cycles of a JEDEC command in the standard or alternate address set.
inline std::vector<BusCycle> commandCycles(uint8_t command, bool alternate = false) {
    const uint32_t first = alternate ? 0xAAAA : 0x5555;
    const uint32_t second = alternate ? 0x5555 : 0x2AAA;
    return {writeCycle(first, 0xAA), writeCycle(second, 0x55), writeCycle(first, command)};
}

inline std::string describe(const BusCycle& c) {
    std::ostringstream text;
    text << (c.write ? "W " : "R ") << std::hex << c.address;
    if (c.write) text << " " << c.value;
    return text.str();
}

// The recorded cycles are exactly the expected ones (read values not compared).
inline ::testing::AssertionResult cyclesAre(const std::vector<BusCycle>& actual, const std::vector<BusCycle>& expected) {
    const size_t n = std::min(actual.size(), expected.size());
    for (size_t i = 0; i <= n; ++i) {
        bool same = true;
        if (i == n) {
            same = actual.size() == expected.size();
        } else {
            const BusCycle& a = actual[i];
            const BusCycle& e = expected[i];
            same = a.write == e.write && a.address == e.address && (!e.write || a.value == e.value);
        }
        if (!same) {
            std::ostringstream text;
            text << "cycles differ at " << i << " (" << actual.size() << " recorded, " << expected.size()
                 << " expected)\n";
            for (size_t k = i >= 3 ? i - 3 : 0; k < std::max(actual.size(), expected.size()) && k < i + 4; ++k)
                text << (k == i ? " >> " : "    ") << (k < actual.size() ? describe(actual[k]) : "-") << "  |  "
                     << (k < expected.size() ? describe(expected[k]) : "-") << "\n";
            return ::testing::AssertionFailure() << text.str();
        }
    }
    return ::testing::AssertionSuccess();
}

// Wraps a flash part and records every bus cycle that reaches it.
class RecordingFlash : public sim::FlashPart {
public:
    explicit RecordingFlash(std::unique_ptr<sim::FlashPart> inner) : inner_(std::move(inner)) {}

    const sim::ChipModel& model() const override { return inner_->model(); }
    uint8_t read(uint32_t address, uint64_t nowNs) override {
        uint8_t value = inner_->read(address, nowNs);
        cycles.push_back({false, address, value, nowNs});
        return value;
    }
    void write(uint32_t address, uint8_t value, uint64_t nowNs) override {
        cycles.push_back({true, address, value, nowNs});
        inner_->write(address, value, nowNs);
    }
    bool busy(uint64_t nowNs) const override { return inner_->busy(nowNs); }
    std::vector<uint8_t>& cells() override { return inner_->cells(); }
    bool eraseSector(uint32_t address, uint64_t nowNs) override { return inner_->eraseSector(address, nowNs); }
    bool program(uint32_t address, std::span<const uint8_t> data, uint64_t nowNs) override {
        return inner_->program(address, data, nowNs);
    }
    void setFaults(const sim::FlashFaults& faults) override { inner_->setFaults(faults); }

    sim::FlashPart& inner() { return *inner_; }
    std::vector<BusCycle> cycles;

private:
    std::unique_ptr<sim::FlashPart> inner_;
};

// A simulated PC with one optical drive at `position`, and the Link that the
// tool would bind to that drive.
class Bench {
public:
    explicit Bench(const std::string& toml, int position = 1, uint8_t sataStyle = 0)
        : machine_(sim::Machine::fromToml(toml, dir_.path(), "machine.toml").value()), link(*machine_), position_(position) {
        link.channelBase = position <= 2 ? 0x1F0 : 0x170;
        link.deviceSelect = position % 2 == 1 ? 0xA0 : 0xB0;
        link.sataStyle = sataStyle;
        chooseByteAccess(link);
        // The channel answers with the device last selected, as the drive
        // probe leaves it; the trace starts after that.
        link.out(REG_DEVICE, link.deviceSelect);
        machine_->trace().clear();
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    sim::Machine& machine() { return *machine_; }
    sim::OpticalDrive& drive() {
        sim::OpticalDrive* d = machine_->drive(position_);
        if (d == nullptr) throw std::logic_error("no drive at the bench's position");
        return *d;
    }
    // Puts the controller straight into the flash window, as after an entry.
    void openFlashWindow() { drive().setWindow(sim::DebugWindow::Flash); }
    const std::vector<sim::TraceEntry>& trace() { return machine_->trace().entries(); }
    size_t mark() { return machine_->trace().size(); }
    Expect expect() const { return Expect(link.channelBase, link.deviceSelect, link.readyStatus); }
    ::testing::AssertionResult traceSince(size_t from, const Expect& e) { return traceFollows(trace(), from, e); }

    // Replaces the drive's flash with a recorder around `part` (by default a
    // fresh part of the model the drive carries).
    RecordingFlash& recordFlash(std::unique_ptr<sim::FlashPart> part = nullptr) {
        if (!part) part = sim::makeFlashPart(drive().flash().model());
        auto recorder = std::make_unique<RecordingFlash>(std::move(part));
        RecordingFlash& ref = *recorder;
        drive().replaceFlash(std::move(recorder));
        return ref;
    }

private:
    veldrune::testing::TempDir dir_;
    std::unique_ptr<sim::Machine> machine_;

public:
    Link link;

private:
    int position_;
};

}  // namespace veldrune::link::test

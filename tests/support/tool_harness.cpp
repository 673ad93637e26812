/*
 * Runs the tool inside the test process against a simulated machine described by machine.toml in a
 * temporary folder, and returns its status and console text. Each run builds the machine anew,
 * sets the state folder, an optional file size limit and an optional event around app::runTool,
 * then saves the machine even after a power cut. The free functions run shell commands, make test
 * data and expected texts, and convert images to and from hex records.
 */
#include "support/tool_harness.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "app/run_tool.h"
#include "platform/power_lost.h"

namespace veldrune::testing {

// The trace is kept only if the text mentions trace_limit; otherwise build() sets its limit to 0.
// Entering the folder first makes relative names on the tool's command line land there.
SimulatedPc::SimulatedPc(const std::string& machineToml)
    : programPath_(buildDir() / "veldrune"), keepTrace_(machineToml.find("trace_limit") != std::string::npos) {
    dir_.enter();
    writeText(dir_ / "machine.toml", machineToml);
}

// Splits at white space only, and quotes have no meaning; an argument containing a space needs the
// vector overload.
ToolResult SimulatedPc::run(const std::string& commandLine) {
    std::vector<std::string> arguments;
    std::istringstream words(commandLine);
    for (std::string word; words >> word;) arguments.push_back(word);
    return run(arguments);
}

namespace {

// The simulated PC with one event of the run (MachineEvent) on its way.
class EventfulPc : public ForwardingPc {
public:
    // Without a text to wait for, the delay counts from here, the start of the run. The event is
    // held by reference and must outlive this object.
    EventfulPc(sim::Machine& machine, const MachineEvent& event) : ForwardingPc(machine), event_(event) {
        if (event_.onText.empty()) arm();
    }

    void consoleWrite(std::string_view text) override {
        machine_.consoleWrite(text);
        // Searches the whole console, not just this piece, so a text that arrives in several
        // writes is still found.
        if (!armed_ && machine_.console().find(event_.onText) != std::string::npos) arm();
    }

private:
    void arm() {
        armed_ = true;
        // The delay is in microseconds and the clock in nanoseconds: afterUs = 5 makes the event
        // due 5000 ns from now.
        dueNs_ = machine_.nowNs() + event_.afterUs * 1000;
    }
    void beforeAccess() override {
        if (!armed_ || happened_ || machine_.nowNs() < dueNs_) return;
        // Set before the call, so the event cannot fire twice even if the callback throws or leads
        // back here.
        happened_ = true;
        event_.happen(machine_);
    }

    const MachineEvent& event_;
    bool armed_ = false;
    bool happened_ = false;
    uint64_t dueNs_ = 0;
};

// RLIMIT_FSIZE at the given size for its lifetime (nothing for 0), with
// SIGXFSZ ignored so that a write past it fails as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes) : on_(bytes != 0) {
        if (!on_) return;
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // The signal is ignored before the limit drops, since its default action would end the
        // whole test program.
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = old_;
        // Only the soft limit is lowered; the hard limit stays, so the destructor may raise the
        // soft one again without privileges.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        if (!on_) return;
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    bool on_;
    struct rlimit old_{};
    void (*oldHandler_)(int) = SIG_DFL;
};

// The state folder of the tool (VELDRUNE_STATE_DIR) for one run; the earlier
// value comes back afterwards.
class StateFolderOfRun {
public:
    explicit StateFolderOfRun(const std::filesystem::path& folder) {
        const char* old = std::getenv("VELDRUNE_STATE_DIR");
        // Copied, because the setenv below may invalidate the pointer that getenv returned.
        if (old != nullptr) old_ = old;
        ::setenv("VELDRUNE_STATE_DIR", folder.c_str(), 1);
    }
    ~StateFolderOfRun() {
        if (old_.empty()) ::unsetenv("VELDRUNE_STATE_DIR");
        else ::setenv("VELDRUNE_STATE_DIR", old_.c_str(), 1);
    }
    StateFolderOfRun(const StateFolderOfRun&) = delete;
    StateFolderOfRun& operator=(const StateFolderOfRun&) = delete;

private:
    std::string old_;
};

// The machine of the file; a fault of the file, or of a file it names, fails
// the test with its line.
std::unique_ptr<sim::Machine> buildMachine(const std::filesystem::path& file) {
    base::Result<std::unique_ptr<sim::Machine>> built = sim::Machine::fromFile(file);
    if (!built) throw std::runtime_error(built.status().text());
    return std::move(built).value();
}

}  // namespace

std::unique_ptr<sim::Machine> SimulatedPc::build() const {
    std::unique_ptr<sim::Machine> machine = buildMachine(dir_ / "machine.toml");
    if (!keepTrace_) machine->trace().setLimit(0);
    return machine;
}

ToolResult SimulatedPc::run(const std::vector<std::string>& arguments) {
    // Replaces the earlier machine, so references taken from machine() before this run become
    // invalid.
    machine_ = build();
    // The default folder lives as long as dir_, so a later run finds the state an earlier one
    // left.
    StateFolderOfRun state(stateFolder_.empty() ? dir_ / "state" : stateFolder_);
    std::vector<std::string> args{"veldrune"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    ToolResult result;
    try {
        // The limit ends with the try block, also when PowerLost passes through, so save() below
        // runs without it.
        FileSizeLimit limit(fileSizeLimit_);
        if (event_.happen) {
            EventfulPc pc(*machine_, event_);
            result.status = app::runTool(pc, args, programPath_.string(), kernelDevices_);
        } else {
            result.status = app::runTool(*machine_, args, programPath_.string(), kernelDevices_);
        }
    } catch (const platform::PowerLost&) {
        // A power cut leaves runTool as an exception, with no status of its own; saving and
        // collecting the console still follow.
        result.status = app::STATUS_POWER_CUT;
        result.powerCut = true;
    }
    if (const base::Status saved = machine_->save(); !saved) throw std::runtime_error(saved.text());
    result.console = machine_->console();
    return result;
}

// Writes the file that oneDrive() names as flash_image and returns the same bytes for later
// comparison.
std::vector<uint8_t> SimulatedPc::fillFlash(uint32_t size, uint32_t seed) {
    std::vector<uint8_t> bytes = patternBytes(size, seed);
    writeBytes(dir_ / "flash.bin", bytes);
    return bytes;
}

// After a run this is the machine of that run; before the first one it is built here.
sim::Machine& SimulatedPc::machine() {
    if (!machine_) machine_ = build();
    return *machine_;
}

Outcome shell(const std::string& line) {
    Outcome outcome;
    std::FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return outcome;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.output.append(buffer, got);
    int raw = ::pclose(pipe);
    // pclose returns a wait status, not the exit code: on Linux, exit code 3 arrives as 768. A
    // shell ended by a signal gives -1.
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return outcome;
}

std::string tool() { return (buildDir() / "veldrune").string(); }

// extra follows the last key of the [[drive]] table, so it can add keys to that drive before it
// opens other tables.
std::string oneDrive(int position, const std::string& dialect, const std::string& chip, const std::string& extra) {
    std::ostringstream toml;
    toml << "[[drive]]\n"
         << "position = " << position << "\n"
         << "dialect = \"" << dialect << "\"\n"
         << "flash = \"" << chip << "\"\n"
         << "flash_image = \"flash.bin\"\n"
         << "dsp_image = \"dsp.bin\"\n"
         << extra;
    return toml.str();
}

std::string finishingCommand(const std::string& console) {
    const std::string mark = "To finish the job, run:\n    veldrune ";
    const size_t at = console.find(mark);
    if (at == std::string::npos) return "";
    const size_t from = at + mark.size();
    // The result leaves out the program name, so it can go straight to SimulatedPc::run(). If no
    // newline follows, substr stops at the end of the text.
    return console.substr(from, console.find('\n', from) - from);
}

// The same seed gives the same bytes, and a shorter size gives a prefix of a longer one. The state
// wraps at 32 bits; bits 16 to 23 are taken because the low bits of such a generator repeat
// quickly. Seed 0 starts with 0xDC.
std::vector<uint8_t> patternBytes(uint32_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t state = seed * 2654435761u + 12345u;
    for (uint32_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

// Sums from up to but not including to, and keeps the low 16 bits: 258 bytes of 0xFF add up to
// 0x100FE and give 0x00FE.
uint16_t sum16(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    uint32_t sum = 0;
    for (size_t i = from; i < to; ++i) sum += bytes[i];
    return static_cast<uint16_t>(sum);
}

// The end is exclusive and nothing is checked: the caller must keep from <= to <= bytes.size().
std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    return std::vector<uint8_t>(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

std::string finished(uint16_t dataSum, uint16_t opcSum) {
    char text[64];
    // The two sums are padded differently: 0x1A prints as 001A for DataSum but with two leading
    // spaces for OPCSum.
    std::snprintf(text, sizeof text, "Finished! DataSum %04X, OPCSum %4X\n", dataSum, opcSum);
    return text;
}

::testing::AssertionResult sameBytes(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected) {
    size_t common = std::min(actual.size(), expected.size());
    // Contents are compared before sizes, so a differing byte in the common part is reported
    // first.
    for (size_t i = 0; i < common; ++i) {
        if (actual[i] != expected[i]) {
            // One stream for the whole text: the failure takes each piece on its own, hex or not.
            std::ostringstream text;
            text << "first difference at offset 0x" << std::hex << i << ": 0x" << int(actual[i]) << " instead of 0x"
                 << int(expected[i]);
            return ::testing::AssertionFailure() << text.str();
        }
    }
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size();
    return ::testing::AssertionSuccess();
}

std::string encodeHexImage(const std::vector<uint8_t>& bytes) {
    std::string text;
    char field[16];
    // The inner loop reads whole banks, so the size must be a multiple of 0x10000.
    for (size_t bank = 0; bank * 0x10000 < bytes.size(); ++bank) {
        if (bank > 0) text += ":00000155AA\r\n";
        for (size_t offset = 0; offset < 0x10000; offset += 32) {
            const uint8_t* data = bytes.data() + bank * 0x10000 + offset;
            // Blank records are left out; decodeHexImage() fills its banks with 0xFF and so
            // restores them.
            if (std::all_of(data, data + 32, [](uint8_t b) { return b == 0xFF; })) continue;
            // The checksum covers count, address and data; type 00 adds nothing. At offset 0x1220
            // it starts as 0x20 + 0x12 + 0x20 = 0x52, and 32 zero bytes then give the final byte
            // AE.
            uint8_t sum = static_cast<uint8_t>(32 + (offset >> 8) + (offset & 0xFF));
            std::snprintf(field, sizeof field, ":20%04X00", static_cast<unsigned>(offset));
            text += field;
            for (size_t i = 0; i < 32; ++i) {
                std::snprintf(field, sizeof field, "%02X", data[i]);
                text += field;
                sum = static_cast<uint8_t>(sum + data[i]);
            }
            std::snprintf(field, sizeof field, "%02X\r\n", static_cast<uint8_t>(-sum));
            text += field;
        }
    }
    return text + ":00000001FF\r\n";
}

std::vector<uint8_t> decodeHexImage(const std::string& text) {
    std::vector<uint8_t> image;
    size_t bank = 0;
    size_t pos = 0;
    auto byteAt = [&](const std::string& line, size_t i) {
        // Byte i starts at character 1 + 2 * i, past the colon.
        return static_cast<uint8_t>(std::stoul(line.substr(1 + 2 * i, 2), nullptr, 16));
    };
    image.assign(0x10000, 0xFF);
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) return {};
        std::string line = text.substr(pos, end - pos);
        pos = end + 2;
        // The shortest record has a colon and five bytes (count, two of address, type, checksum),
        // 11 characters; whole bytes after the colon make every length odd.
        if (line.size() < 11 || line[0] != ':' || line.size() % 2 == 0) return {};
        size_t count = byteAt(line, 0);
        if (line.size() != 11 + 2 * count) return {};
        uint8_t sum = 0;
        // The checksum byte is included, so a correct record adds up to 0 modulo 256.
        for (size_t i = 0; i < 5 + count; ++i) sum = static_cast<uint8_t>(sum + byteAt(line, i));
        if (sum != 0) return {};
        uint32_t address = static_cast<uint32_t>(byteAt(line, 1) << 8 | byteAt(line, 2));
        uint8_t type = byteAt(line, 3);
        if (type == 0x00) {
            // The address wraps inside its bank: 32 bytes at 0xFFF0 put the last 16 at 0x0000 of
            // the same bank.
            for (size_t i = 0; i < count; ++i)
                image[bank * 0x10000 + ((address + i) & 0xFFFF)] = byteAt(line, 4 + i);
        } else if (type == 0x55) {
            // Type 55 opens the next 64 KB bank, which counts towards the size even if no data
            // follows.
            ++bank;
            image.resize((bank + 1) * 0x10000, 0xFF);
        } else if (type == 0x01) {
            // The end record must be the last thing in the text; anything after it rejects the
            // image.
            return pos == text.size() ? image : std::vector<uint8_t>{};
        } else {
            return {};
        }
    }
    // The text ran out without an end record.
    return {};
}

std::string SimulatedPc::journals() const {
    std::string text;
    std::error_code error;
    // A state folder that does not exist gives an empty text, and the journals come in no fixed
    // order.
    for (const auto& entry : std::filesystem::directory_iterator(stateFolder(), error)) {
        if (entry.path().extension() == ".jnl") text += readText(entry.path());
    }
    return text;
}

}  // namespace veldrune::testing

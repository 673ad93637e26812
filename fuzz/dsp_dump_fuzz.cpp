// The DSP dump reader, through the whole DW command against a simulated drive.
// Beyond "no crash": the run ends with 0 or a fatal status; a dump refused as
// malformed leaves the DSP memory as it was; after a run that ends with 0,
// every line that is plainly a word (one to six hex digits) stands in the DSP
// memory at its line's place.
#include <cstdlib>
#include <cctype>
#include <vector>

#include "app/run_tool.h"
#include "fuzz_support.h"
#include "sim/machine.h"

using namespace veldrune;

namespace {

// One simulated PC for the whole fuzzing run: building one (its flash, its
// packet DRAM) costs far more than a DW run. It keeps no trace, and its Esc
// watchdog is off: a wait that never ends is the fuzzer's timeout, a finding.
sim::Machine& machine() {
    static const sim::MachineConfig config = [] {
        sim::MachineConfig c = sim::parseMachineFile("[[drive]]\nposition = 2\n", "/nonexistent", "fuzz.toml").value();
        c.stateFile.clear();
        c.traceLimit = 0;
        c.watchdogMs = 0;
        return c;
    }();
    static sim::Machine machine(config);
    return machine;
}

// The word of a line made of one to six hex digits only (a CR before the line end allowed).
std::optional<uint32_t> plainWord(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.size() > 6) return std::nullopt;
    for (char c : line)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return static_cast<uint32_t>(std::stoul(line, nullptr, 16));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The drive's lock lives in a state folder of this process, never in /var/lib.
    static const bool stateFolder = [] {
        static char folder[] = "/tmp/veldrune-fuzz-state-XXXXXX";
        return ::mkdtemp(folder) != nullptr && ::setenv("VELDRUNE_STATE_DIR", folder, 1) == 0;
    }();
    (void)stateFolder;
    static fuzz::MemoryFile dump;
    const std::string text(reinterpret_cast<const char*>(data), size);
    dump.set(text);
    sim::Machine& machine = ::machine();
    machine.clearConsole();
    sim::OpticalDrive* drive = machine.drive(2);
    drive->setWindow(sim::DebugWindow::None);  // as after power-on: a DW run leaves the DSP window open
    std::vector<uint8_t>& dsp = drive->dsp();
    static const std::vector<uint8_t> before = [&dsp] {
        std::vector<uint8_t> pattern(dsp.size());
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
        return pattern;
    }();
    dsp = before;

    const int status = app::runTool(machine, {"veldrune", "2", "dw", dump.path()}, "", {});
    fuzz::check(status == 0 || (status >= 240 && status <= 255), "DW ended with a status that is not 0 or fatal");
    if (status == 255 - base::ERR_FORMAT) fuzz::check(dsp == before, "a refused dump changed the DSP memory");
    if (status != 0) return 0;

    size_t n = 0;
    size_t start = 0;
    while (start < text.size() && n < 0x2000) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (auto word = plainWord(text.substr(start, end - start))) {
            for (int k = 0; k < 3; ++k)
                fuzz::check(dsp[n + size_t(k) * 0x2000] == static_cast<uint8_t>(*word >> (8 * k)),
                            "a word of the dump is not in the DSP memory after status 0");
        }
        ++n;
        start = end + 1;
    }
    return 0;
}

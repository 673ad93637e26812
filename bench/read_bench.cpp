// Host-side cost of a whole flash read against the simulated PC, per port
// access. A real legacy I/O cycle takes about a microsecond; the tool's own
// work per access (and the simulator's) must stay far below that.
//
//   cmake --build build --target veldrune_bench && build/veldrune_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/run_tool.h"
#include "sim/machine.h"

namespace {

void fullRead(benchmark::State& state, const std::string& dialect, const std::string& chip,
              const std::vector<std::string>& args) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "veldrune-bench";
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    std::string toml = "trace_limit = 0\n[[drive]]\nposition = 2\ndialect = \"" + dialect + "\"\nflash = \"" +
                       chip + "\"\nflash_seed = 7\n";
    uint64_t accesses = 0;
    for (auto _ : state) {
        auto machine = veldrune::sim::Machine::fromToml(toml, dir, "bench.toml").value();
        int status = veldrune::app::runTool(*machine, args, VELDRUNE_BUILD_DIR "/veldrune", {});
        if (status != 0) state.SkipWithError("the read failed");
        accesses += machine->trace().dropped() + machine->trace().size();
    }
    state.counters["port_accesses"] = benchmark::Counter(static_cast<double>(accesses), benchmark::Counter::kIsRate);
    state.counters["ns_per_access"] =
        benchmark::Counter(static_cast<double>(accesses), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReadIdeHex(benchmark::State& state) {
    fullRead(state, "ide", "SST39SF040", {"veldrune", "2", "r", "out.hex"});
}
void BM_ReadSataBinary(benchmark::State& state) {
    fullRead(state, "sata", "SST39SF040", {"veldrune", "2", "r", "/SATA", "/B", "out.bin"});
}
void BM_ReadSerialHex(benchmark::State& state) {
    fullRead(state, "ide", "SST25VF040", {"veldrune", "2", "r", "out.hex"});
}

BENCHMARK(BM_ReadIdeHex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSataBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSerialHex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

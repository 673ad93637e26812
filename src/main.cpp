// Entry point: builds the machine the tool runs on, runs the tool once, and
// saves what a simulated drive keeps between runs.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "frame/run_tool.h"
#include "sim/machine.h"

namespace {

// The executable's real path as the system reports it; argument 0 can be a
// bare name found through PATH.
std::string programPath(const char* argument0) {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) return path.string();
    return argument0 != nullptr ? argument0 : "";
}

int runOnSimulatedMachine(const char* machineFile, const std::vector<std::string>& args,
                          const std::string& program) {
    using veldrune::sim::Machine;
    using veldrune::sim::MachineFileError;
    std::unique_ptr<Machine> machine;
    try {
        machine = Machine::fromFile(machineFile);
    } catch (const MachineFileError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return veldrune::frame::STATUS_MACHINE_FILE;
    }
    machine->echoConsole(true);
    machine->enableHostKeys();
    if (const char* trace = std::getenv("VELDRUNE_TRACE"); trace != nullptr && *trace != '\0')
        machine->traceToFile(trace);

    int status;
    try {
        // The simulated PC has no kernel devices: nothing of the host is touched.
        status = veldrune::frame::runTool(*machine, args, program, {});
    } catch (...) {
        machine->save();
        throw;
    }
    try {
        machine->save();
    } catch (const MachineFileError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        if (status == 0) status = veldrune::frame::STATUS_MACHINE_FILE;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    std::string program = programPath(argc > 0 ? argv[0] : nullptr);

    const char* machineFile = std::getenv("VELDRUNE_MACHINE");
    if (machineFile != nullptr && *machineFile != '\0') return runOnSimulatedMachine(machineFile, args, program);

    std::fprintf(stderr,
                 "veldrune: no hardware access is available in this version; set VELDRUNE_MACHINE to a "
                 "machine file to run against a simulated drive (see docs/machine-file.md)\n");
    return veldrune::frame::STATUS_NO_HARDWARE;
}

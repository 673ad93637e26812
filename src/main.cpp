// Entry point: builds the machine the tool runs on (the simulated PC when
// VELDRUNE_MACHINE names a machine file, the real host otherwise), runs the
// tool once, and saves what a simulated drive keeps between runs.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "frame/run_tool.h"
#include "platform/linux_host.h"
#include "platform/linux_host_keys.h"
#include "platform/tracing_platform.h"
#include "sim/machine.h"

namespace {

using veldrune::platform::Platform;
using veldrune::platform::TracingPlatform;

// The executable's real path as the system reports it; argument 0 can be a
// bare name found through PATH.
std::string programPath(const char* argument0) {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) return path.string();
    return argument0 != nullptr ? argument0 : "";
}

const char* environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Runs the tool on the platform, with the run trace (VELDRUNE_TRACE) when asked
// for; a drive named by its kernel device is opened through kernelDevices.
int runTraced(Platform& platform, std::function<uint64_t()> now, const std::vector<std::string>& args,
              const std::string& program, const veldrune::platform::SgOpener& kernelDevices) {
    const char* trace = environment("VELDRUNE_TRACE");
    if (trace == nullptr) return veldrune::frame::runTool(platform, args, program, kernelDevices);
    // The trace is a record beside the run: a trace file that cannot be
    // written is said on the error output and never changes the run's status.
    TracingPlatform traced(platform, std::move(now));
    const bool opened = traced.open(trace);
    if (!opened) std::fprintf(stderr, "veldrune: cannot write the trace file %s: %s\n", trace, traced.error().c_str());
    const int status = veldrune::frame::runTool(traced, args, program, kernelDevices);
    if (opened && !traced.close())
        std::fprintf(stderr, "veldrune: the trace file %s could not be written whole: %s\n", trace,
                     traced.error().c_str());
    return status;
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
    // Ctrl-C and SIGTERM end the run through its error path as Esc does, so
    // the machine is saved as a real drive would keep its flash.
    veldrune::platform::HostKeys::catchBreakSignals();

    int status;
    try {
        // The simulated PC has no kernel devices: nothing of the host is touched.
        status = runTraced(*machine, [&machine] { return machine->nowNs(); }, args, program, {});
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

int runOnThisHost(const std::vector<std::string>& args, const std::string& program) {
    using veldrune::platform::LinuxHost;
    LinuxHost::Options options;
    const char* allow = environment("VELDRUNE_ALLOW_DRIVER_PORTS");
    options.allowDriverPorts = allow != nullptr && std::string(allow) == "1";
    LinuxHost host(options);
    const int status = runTraced(host, [&host] { return host.runTimeNs(); }, args, program,
                                 veldrune::platform::openHostSgDevice);
    host.finishConsole();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    std::string program = programPath(argc > 0 ? argv[0] : nullptr);

    if (const char* machineFile = environment("VELDRUNE_MACHINE")) return runOnSimulatedMachine(machineFile, args, program);
    return runOnThisHost(args, program);
}

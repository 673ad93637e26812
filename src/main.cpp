// Entry point: builds the machine the tool runs on (the simulated PC when
// VELDRUNE_MACHINE names a machine file, the real host otherwise), runs the
// tool once, and saves what a simulated drive keeps between runs.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/exit_status.h"
#include "app/command_words.h"
#include "app/run_tool.h"
#include "host/linux_host.h"
#include "host/sg_device_linux.h"
#include "host/linux_host_keys.h"
#include "platform/power_lost.h"
#include "host/process_signals.h"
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
    if (argument0 == nullptr) return "";
    const std::string name = argument0;
    if (name.find('/') != std::string::npos) return name;
    // Without /proc a bare name is looked up in PATH as the shell did: the
    // working folder is no place of the program (nor of its veldrune.typ).
    const char* searchPath = std::getenv("PATH");
    std::string folders = searchPath != nullptr ? searchPath : "";
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        start = end + 1;
        if (folder.empty() || folder.front() != '/') continue;
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return "/nonexistent/" + name;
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
    if (trace == nullptr) return veldrune::app::runTool(platform, args, program, kernelDevices);
    // The trace is a record beside the run: a trace file that cannot be
    // written is said on the error output and never changes the run's status.
    TracingPlatform traced(platform, std::move(now));
    const bool opened = traced.open(trace);
    if (!opened) std::fprintf(stderr, "veldrune: cannot write the trace file %s: %s\n", trace, traced.error().c_str());
    const int status = veldrune::app::runTool(traced, args, program, kernelDevices);
    if (opened && !traced.close())
        std::fprintf(stderr, "veldrune: the trace file %s could not be written whole: %s\n", trace,
                     traced.error().c_str());
    return status;
}

int runOnSimulatedMachine(const char* machineFile, const std::vector<std::string>& args,
                          const std::string& program) {
    using veldrune::sim::Machine;
    veldrune::base::Result<std::unique_ptr<Machine>> built = Machine::fromFile(machineFile);
    if (!built) {
        std::fprintf(stderr, "%s\n", built.status().text().c_str());
        return veldrune::base::STATUS_MACHINE_FILE;
    }
    const std::unique_ptr<Machine> machine = std::move(built).value();
    // A file of the machine that cannot be written is named on the error output.
    auto save = [&machine] {
        const veldrune::base::Status saved = machine->save();
        if (!saved) std::fprintf(stderr, "%s\n", saved.text().c_str());
        return saved.isOk();
    };
    machine->echoConsoleToStandardOutput();
    machine->enableHostKeys();
    // Nothing in this process reads the port trace kept in memory (that is for
    // tests): accesses are only counted. VELDRUNE_TRACE still gets every one.
    machine->trace().setLimit(0);
    // Ctrl-C and SIGTERM end the run through its error path as Esc does, so
    // the machine is saved as a real drive would keep its flash.
    veldrune::host::HostKeys::catchBreakSignals();

    int status;
    try {
        // The simulated PC has no kernel devices: nothing of the host is touched.
        status = runTraced(*machine, [&machine] { return machine->nowNs(); }, args, program, {});
    } catch (const veldrune::platform::PowerLost& cut) {
        // The machine was saved as it was at the cut; the process ends as one
        // killed at that instant would.
        machine->flushConsoleEcho();
        std::fprintf(stderr, "\nveldrune: simulated power cut at port access %llu (%.6f s)\n", cut.accessNumber,
                     static_cast<double>(cut.timeNs) / 1e9);
        save();  // names a file the save at the cut could not write
        return veldrune::base::STATUS_POWER_CUT;
    } catch (...) {
        machine->flushConsoleEcho();
        save();
        throw;
    }
    // The console before any line on the error output.
    machine->flushConsoleEcho();
    if (!save() && status == 0) status = veldrune::base::STATUS_MACHINE_FILE;
    return status;
}

int runOnThisHost(const std::vector<std::string>& args, const std::string& program) {
    using veldrune::host::LinuxHost;
    LinuxHost::Options options;
    const char* allow = environment("VELDRUNE_ALLOW_DRIVER_PORTS");
    options.allowDriverPorts = allow != nullptr && std::string(allow) == "1";
    LinuxHost host(options);
    const int status = runTraced(host, [&host] { return host.runTimeNs(); }, args, program,
                                 veldrune::host::openHostSgDevice);
    host.finishConsole();
    return status;
}

// An image written to standard output keeps it to itself: the console then
// goes to the error output.
bool imageToStandardOutput(const veldrune::app::CommandLine& line) {
    using namespace veldrune::base;
    const Command command = line.settings.command;
    if (line.verdict != veldrune::app::LineVerdict::Run) return false;
    if (command != CMD_READ && command != CMD_PACKET_READ && command != CMD_DSP_READ) return false;
    for (const std::string& name : line.fileWords)
        if (veldrune::host::isStandardOutput(name)) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    veldrune::host::handleProcessSignals();
    std::vector<std::string> args(argv, argv + argc);
    std::string program = programPath(argc > 0 ? argv[0] : nullptr);

    // --help, --version and --list-chips need no machine: a broken machine
    // file is no reason to refuse them.
    using veldrune::app::LineVerdict;
    const veldrune::app::CommandLine line = veldrune::app::parseCommandWords(args);
    const bool infoOnly = line.verdict == LineVerdict::Help || line.verdict == LineVerdict::Version ||
                          (argc > 1 && args[1] == "--list-chips");
    if (imageToStandardOutput(line)) veldrune::host::consoleToErrorOutput();
    const char* machineFile = environment("VELDRUNE_MACHINE");
    if (machineFile != nullptr && !infoOnly) return runOnSimulatedMachine(machineFile, args, program);
    return runOnThisHost(args, program);
}

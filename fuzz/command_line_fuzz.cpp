// The command-line parser. The fuzzer's bytes are the arguments, separated by
// NUL bytes. Beyond "no crash": a parsed line has a command and a file list of
// names that are its arguments, or numbered names made from one of them (one
// bank digit added), and a file list only E and C may go without.
#include <algorithm>
#include <vector>

#include "base/error_code.h"
#include "app/command_line.h"
#include "fuzz_support.h"
#include "sim/machine.h"

using namespace veldrune;

namespace {

sim::Machine& machine() {
    static std::unique_ptr<sim::Machine> m = [] {
        sim::MachineConfig c = sim::parseMachineFile("[[drive]]\nposition = 2\n", "/nonexistent", "fuzz.toml");
        c.stateFile.clear();
        return std::make_unique<sim::Machine>(c);
    }();
    return *m;
}

// name is argument, or argument with one character put in.
bool madeFrom(const std::string& name, const std::string& argument) {
    if (name == argument) return true;
    if (name.size() != argument.size() + 1) return false;
    size_t i = 0;
    while (i < argument.size() && name[i] == argument[i]) ++i;
    return name.compare(i + 1, std::string::npos, argument, i) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"veldrune"};
    std::string current;
    for (size_t i = 0; i < size && args.size() < 24; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty()) args.push_back(current);

    base::RunSettings settings;
    base::DriveEntry drive;
    app::ParseResult result = app::ParseResult::Failure;
    sim::Machine& io = machine();
    io.clearConsole();
    try {
        result = app::parseCommandLine(io, args, settings, drive,
                                         [](platform::Platform&, base::DriveEntry&) { throw base::RunExit(1); });
    } catch (const base::RunExit& exit) {
        fuzz::check(exit.status == 1, "the drive chooser's exit status was changed");
        return 0;
    }
    if (result != app::ParseResult::Success) return 0;
    fuzz::check(settings.command != base::CMD_NONE, "a parsed line without a command");
    fuzz::check(settings.fileCount <= base::MAX_FILE_NAMES, "more file names than the list holds");
    fuzz::check(settings.fileCount > 0 || settings.command == base::CMD_ERASE || settings.checkAndUnlock,
                "no file list for a command that needs one");
    for (size_t k = 0; k < settings.fileCount; ++k) {
        const std::string& name = settings.fileNames[k];
        const bool fromArgs = std::any_of(args.begin() + 1, args.end(),
                                          [&](const std::string& a) { return madeFrom(name, a); });
        fuzz::check(fromArgs, "a file name that is no argument of the line");
    }
    fuzz::check(drive.port != 0 || !settings.kernelDevice.empty(), "a parsed line without a drive");
    return 0;
}

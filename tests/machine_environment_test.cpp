// The executable against broken machine files and environments: a machine
// file that cannot be used stops the run before anything, with one line and
// status 7, and creates or changes no file; a trace file that cannot be
// written is said on the error output and changes neither the status nor the
// flash; a break signal ends a simulated run through its error path, and the
// machine is saved.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "support/temp_dir.h"
#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the executable in folder with the given environment and arguments;
// standard output and error apart, no standard input.
Outcome runExecutable(const std::filesystem::path& folder, const std::string& environment,
                      const std::string& arguments, const std::string& wrapper = "") {
    const std::filesystem::path errFile = folder.parent_path() / (folder.filename().string() + ".err");
    const std::string line = "cd '" + folder.string() + "' && env " + environment + " " + wrapper + " " +
                             (buildDir() / "veldrune").string() + " " + arguments + " </dev/null 2>'" +
                             errFile.string() + "'";
    Outcome outcome;
    std::FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return outcome;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.out.append(buffer, got);
    const int raw = ::pclose(pipe);
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    outcome.err = readText(errFile);
    std::filesystem::remove(errFile);
    return outcome;
}

// Every file of the folder (not its subfolders) with its content.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) files[entry.path().filename().string()] = readText(entry.path());
        else files[entry.path().filename().string()] = "(not a file)";
    }
    return files;
}

// A machine file with two drives: drive 1 on a flash image that does not exist
// yet (a run would create it), drive 2 on one that holds a pattern.
std::string twoDrives(const std::string& top, const std::string& first, const std::string& second) {
    return top + "[[drive]]\nposition = 1\nflash_image = \"new.bin\"\n" + first +
           "[[drive]]\nposition = 2\nflash_image = \"flash.bin\"\ndsp_image = \"dsp.bin\"\n" + second;
}

struct BadMachine {
    const char* name;
    std::string toml;
    const char* named;  // what the one line must name after "machine.toml: "
};

class BadMachineFile : public ::testing::TestWithParam<BadMachine> {};

TEST_P(BadMachineFile, OneLineNamingFileAndKeyStatus7AndNoFileCreatedOrChanged) {
    TempDir dir;
    writeBytes(dir / "flash.bin", patternBytes(0x80000, 7));
    writeBytes(dir / "dsp.bin", std::vector<uint8_t>(24576, 0x5A));
    writeBytes(dir / "short.bin", std::vector<uint8_t>(1000, 0x11));
    writeText(dir / "machine.toml.state", "drive 2 flash\n");
    writeText(dir / "machine.toml", GetParam().toml);
    ASSERT_EQ(::mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
    const auto before = snapshot(dir.path());

    const Outcome outcome = runExecutable(dir.path(), "VELDRUNE_MACHINE=machine.toml", "2 r out.hex");

    EXPECT_EQ(outcome.status, 7) << outcome.err;
    EXPECT_EQ(outcome.out, "") << "the run never started";
    EXPECT_EQ(outcome.err.rfind("machine.toml: " + std::string(GetParam().named), 0), 0u) << outcome.err;
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line: " << outcome.err;
    EXPECT_EQ(snapshot(dir.path()), before) << "no file created or changed";
}

const BadMachine BAD_MACHINES[] = {
    {"WrongType", twoDrives("trace_limit = \"many\"\n", "", ""), "trace_limit: expected an integer"},
    {"WrongTypeInADrive", twoDrives("", "", "never_ready = \"yes\"\n"), "drive[2].never_ready: expected true or false"},
    {"OutOfRange", twoDrives("", "", "reset_busy_ms = -1\n"), "drive[2].reset_busy_ms: expected an integer from 0"},
    // At 0 the clock stands still in a status wait: the Esc watchdog would never end it.
    {"PortCostZero", twoDrives("port_cost_ns = 0\n", "", ""), "port_cost_ns: expected an integer from 1 to"},
    {"MissingRequiredKey", twoDrives("", "", "") + "[[drive]]\ndialect = \"ide\"\n", "drive[3].position: missing"},
    {"UnknownKey", twoDrives("", "colour = \"red\"\n", ""), "drive[1].colour: unknown key"},
    {"UnknownTopLevelKey", twoDrives("speed = 3\n", "", ""), "speed: unknown key"},
    {"AbsurdChipSize", twoDrives("", "", "[drive.chip]\nsize = 0x100000000\n"), "drive[2].chip.size: expected an integer from 1 to"},
    {"AbsurdTraceLimit", twoDrives("trace_limit = 1000000000\n", "", ""), "trace_limit: expected an integer from 0 to"},
    {"AbsurdDramSize", twoDrives("", "", "[drive.packet]\ndram_size = 0x7FFFFFFF\n"),
     "drive[2].packet.dram_size: expected an integer from 0 to"},
    // Faults found only when the machine is built: drive 1's image must not be created all the same.
    {"ImageOfTheWrongSize", twoDrives("", "", "") + "[[drive]]\nposition = 3\nflash_image = \"short.bin\"\n",
     "drive[3].flash_image: "},
    {"ImageIsAFifo", twoDrives("", "", "") + "[[drive]]\nposition = 3\nflash_image = \"pipe.bin\"\n",
     "drive[3].flash_image: "},
    {"ImageInAMissingFolder", twoDrives("", "", "") + "[[drive]]\nposition = 3\nflash_image = \"no/such/f.bin\"\n",
     "drive[3].flash_image: cannot write"},
    {"StateFileIsAFolder", twoDrives("state_file = \".\"\n", "", ""), "state_file: "},
    {"StateFileIsAFifo", twoDrives("state_file = \"pipe.bin\"\n", "", ""), "state_file: "},
    // Bytes the TOML parser must never see (it reaches undefined behaviour on them).
    {"NonAsciiAfterAValue", twoDrives("", "", "") + "[[drive]]\nposition = 3 \xc3\xa9\n", "line "},
};

INSTANTIATE_TEST_SUITE_P(Executable, BadMachineFile, ::testing::ValuesIn(BAD_MACHINES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MachineFileOnDisk, AFifoIsRefusedWithoutWaiting) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "machine.toml").c_str(), 0600), 0);
    const Outcome outcome = runExecutable(dir.path(), "VELDRUNE_MACHINE=machine.toml", "2 c", "timeout 20");
    EXPECT_EQ(outcome.status, 7) << outcome.err;
    EXPECT_EQ(outcome.err, "machine.toml: is not an ordinary file\n");
}

// --- VELDRUNE_TRACE ---

struct BadTrace {
    const char* name;
    const char* trace;        // the value of VELDRUNE_TRACE
    const char* reason;       // in the line on the error output
};

class BadTraceFile : public ::testing::TestWithParam<BadTrace> {};

TEST_P(BadTraceFile, OneLineOnTheErrorOutputAndTheRunAsWithoutATrace) {
    TempDir dir;
    const std::vector<uint8_t> flash = patternBytes(0x80000, 3);
    writeBytes(dir / "flash.bin", flash);
    writeText(dir / "machine.toml", "[[drive]]\nposition = 2\nflash_image = \"flash.bin\"\n");
    std::filesystem::create_directory(dir / "folder");
    writeText(dir / "readonly.txt", "kept\n");
    std::filesystem::permissions(dir / "readonly.txt", std::filesystem::perms::owner_read);
    // Root writes any file: without the capability that allows it, root is refused as anyone.
    const std::string wrapper = ::geteuid() == 0 ? "setpriv --bounding-set=-dac_override,-dac_read_search" : "";

    const Outcome plain = runExecutable(dir.path(), "VELDRUNE_MACHINE=machine.toml", "2 r plain.hex", wrapper);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const Outcome traced = runExecutable(
        dir.path(), "VELDRUNE_MACHINE=machine.toml VELDRUNE_TRACE=" + std::string(GetParam().trace), "2 r traced.hex",
        wrapper);

    EXPECT_EQ(traced.status, 0) << traced.err;
    EXPECT_EQ(traced.out, plain.out);
    EXPECT_EQ(readText(dir / "traced.hex"), readText(dir / "plain.hex"));
    EXPECT_TRUE(sameBytes(readBytes(dir / "flash.bin"), flash));
    EXPECT_EQ(traced.err.rfind("veldrune: ", 0), 0u) << traced.err;
    EXPECT_NE(traced.err.find(GetParam().trace), std::string::npos) << traced.err;
    EXPECT_NE(traced.err.find(GetParam().reason), std::string::npos) << traced.err;
    EXPECT_EQ(traced.err.find('\n'), traced.err.size() - 1) << "one line: " << traced.err;
    EXPECT_EQ(readText(dir / "readonly.txt"), "kept\n");
}

const BadTrace BAD_TRACES[] = {
    {"AFolder", "folder", "Is a directory"},
    {"AReadOnlyFile", "readonly.txt", "Permission denied"},
    {"BelowAFile", "flash.bin/trace.txt", "Not a directory"},
    {"AFullDevice", "/dev/full", "No space left on device"},
};

INSTANTIATE_TEST_SUITE_P(Executable, BadTraceFile, ::testing::ValuesIn(BAD_TRACES),
                         [](const auto& info) { return std::string(info.param.name); });

// --- break signals ---

class BreakSignal : public ::testing::TestWithParam<const char*> {};

// A controller that never gets ready, and no watchdog: only the signal ends the wait.
TEST_P(BreakSignal, EndsTheSimulatedRunAsEscAndSavesTheMachine) {
    TempDir dir;
    const std::vector<uint8_t> flash = patternBytes(0x80000, 5);
    writeBytes(dir / "flash.bin", flash);
    writeText(dir / "machine.toml",
              "[keyboard]\nesc_after_ms = 0\n[[drive]]\nposition = 2\nflash_image = \"flash.bin\"\n"
              "dsp_image = \"dsp.bin\"\nnever_ready = true\n");

    const Outcome outcome = runExecutable(dir.path(), "VELDRUNE_MACHINE=machine.toml", "2 r out.hex",
                                          "timeout --preserve-status -s " + std::string(GetParam()) + " 1");

    EXPECT_EQ(outcome.status, 240) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("ERR:user break"), std::string::npos) << outcome.out;
    EXPECT_EQ(readText(dir / "machine.toml.state").rfind("# Simulated drive state", 0), 0u) << "the machine was saved";
    EXPECT_TRUE(sameBytes(readBytes(dir / "flash.bin"), flash));
    EXPECT_EQ(readBytes(dir / "dsp.bin").size(), 24576u);
}

INSTANTIATE_TEST_SUITE_P(Executable, BreakSignal, ::testing::Values("TERM", "INT"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace veldrune::testing

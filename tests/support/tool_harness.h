// Runs the whole tool against a simulated PC, as a user would run the
// executable: each run builds the machine from its machine file, runs the
// command line, and saves what the drive keeps. Works inside a temporary
// folder, so relative file names land there.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sg_device.h"
#include "sim/machine.h"
#include "support/temp_dir.h"

namespace veldrune::testing {

struct ToolResult {
    int status = -1;
    std::string console;
    bool powerCut = false;  // the machine file's [power_cut] ended the run
};

// Something that happens to the machine during a run, at the first port
// access or delay once `afterUs` of virtual time have passed since the console
// first showed `onText` (empty: since the run began). Examples: the controller
// stops answering, the drive leaves the debug mode, a key arrives.
struct MachineEvent {
    std::string onText;
    uint64_t afterUs = 0;
    std::function<void(sim::Machine&)> happen;
};

// A Platform that hands everything to a simulated machine: tests derive from
// it to step in before the port accesses or some of the calls.
class ForwardingPc : public platform::Platform {
public:
    explicit ForwardingPc(sim::Machine& machine) : machine_(machine) {}

    uint8_t portReadByte(uint16_t port) override {
        beforeAccess();
        return machine_.portReadByte(port);
    }
    void portWriteByte(uint16_t port, uint8_t value) override {
        beforeAccess();
        machine_.portWriteByte(port, value);
    }
    uint16_t portReadWord(uint16_t port) override {
        beforeAccess();
        return machine_.portReadWord(port);
    }
    void portWriteWord(uint16_t port, uint16_t value) override {
        beforeAccess();
        machine_.portWriteWord(port, value);
    }
    bool openChannel(uint16_t base) override { return machine_.openChannel(base); }
    void disableInterrupts() override { machine_.disableInterrupts(); }
    void enableInterrupts() override { machine_.enableInterrupts(); }
    void delayMs(uint16_t ms) override {
        beforeAccess();
        machine_.delayMs(ms);
    }
    bool keyPressed() override { return machine_.keyPressed(); }
    int readKey() override { return machine_.readKey(); }
    void waitRunsToEnd(bool on) override { machine_.waitRunsToEnd(on); }
    void holdStops(bool on) override { machine_.holdStops(on); }
    bool keysFromTerminal() override { return machine_.keysFromTerminal(); }
    bool findPciDevice(uint16_t vendor, uint16_t device, uint16_t index, platform::PciAddress& at) override {
        return machine_.findPciDevice(vendor, device, index, at);
    }
    bool readConfigWord(const platform::PciAddress& at, uint8_t offset, uint16_t& value) override {
        return machine_.readConfigWord(at, offset, value);
    }
    void consoleWrite(std::string_view text) override { machine_.consoleWrite(text); }
    platform::CursorPosition getCursor() override { return machine_.getCursor(); }
    void setCursor(const platform::CursorPosition& at) override { machine_.setCursor(at); }
    bool consoleRedrawsInPlace() override { return machine_.consoleRedrawsInPlace(); }
    int64_t calendarTime() override { return machine_.calendarTime(); }
    std::tm localTime(int64_t seconds) override { return machine_.localTime(seconds); }
    uint64_t elapsedMs() override { return machine_.elapsedMs(); }

protected:
    // Called before each port access and delay.
    virtual void beforeAccess() {}
    sim::Machine& machine_;
};

class SimulatedPc {
public:
    // machineToml: the machine file's text, written as machine.toml.
    explicit SimulatedPc(const std::string& machineToml);

    // One run of the tool; the line is split at blanks (argument 0 is added).
    ToolResult run(const std::string& commandLine);
    ToolResult run(const std::vector<std::string>& arguments);

    // The machine of the last run (its trace, clock and drives), or a fresh one.
    sim::Machine& machine();
    // The runs keep their port accesses in memory, as the machine file's
    // trace_limit says, for the test to read in machine().trace(). Without it
    // (and without trace_limit in the machine file) they keep none: most tests
    // never read the trace, and keeping a million accesses costs a run more
    // than simulating them.
    void keepTrace() { keepTrace_ = true; }
    // The executable path the runs report; veldrune.typ is looked for beside it.
    void setProgramPath(const std::filesystem::path& path) { programPath_ = path; }
    // How the runs open a kernel device (/dev/...); by default there is none.
    void setKernelDevices(platform::SgOpener opener) { kernelDevices_ = std::move(opener); }

    // The next runs meet this event (replacing an earlier one).
    void during(MachineEvent event) { event_ = std::move(event); }
    // The next runs may write no file beyond this many bytes (RLIMIT_FSIZE,
    // as on a full disk); 0 lifts it. The machine is saved without the limit.
    void limitFileSize(uint64_t bytes) { fileSizeLimit_ = bytes; }

    // Writes a pattern of size bytes as the drive's flash image (flash.bin) and returns it.
    std::vector<uint8_t> fillFlash(uint32_t size, uint32_t seed);

    std::filesystem::path path(const std::string& name) const { return dir_ / name; }
    // The tool's state folder in these runs (journals, locks): "state" in the
    // test's folder unless set.
    std::filesystem::path stateFolder() const { return stateFolder_.empty() ? dir_ / "state" : stateFolder_; }
    void setStateFolder(const std::filesystem::path& folder) { stateFolder_ = folder; }
    // The text of the journals in the state folder, one after the other
    // (empty when there is none).
    std::string journals() const;
    std::vector<uint8_t> bytes(const std::string& name) const { return readBytes(dir_ / name); }
    std::string text(const std::string& name) const { return readText(dir_ / name); }

private:
    TempDir dir_;
    std::filesystem::path stateFolder_;
    std::filesystem::path programPath_;
    platform::SgOpener kernelDevices_;
    std::unique_ptr<sim::Machine> machine_;
    MachineEvent event_;
    uint64_t fileSizeLimit_ = 0;
    bool keepTrace_ = false;
    // The machine of machine.toml, keeping its trace only when asked to.
    std::unique_ptr<sim::Machine> build() const;
};

// Turns the automatic backup before the first erase off for its lifetime
// (VELDRUNE_NO_BACKUP=1), for tests that pin what happens around the erase.
class NoBackup {
public:
    NoBackup() { ::setenv("VELDRUNE_NO_BACKUP", "1", 1); }
    ~NoBackup() { ::unsetenv("VELDRUNE_NO_BACKUP"); }
    NoBackup(const NoBackup&) = delete;
    NoBackup& operator=(const NoBackup&) = delete;
};

// The command that the message about an interrupted run gives, without the
// program's name; empty when the console holds no such message.
std::string finishingCommand(const std::string& console);

// What a shell command line gave: its exit status (-1 when it did not exit)
// and its standard output and error together.
struct Outcome {
    int status = -1;
    std::string output;
};
Outcome shell(const std::string& line);
// The veldrune executable of this build.
std::string tool();

// A machine file with one drive; extra lines go into its [[drive]] table.
std::string oneDrive(int position, const std::string& dialect, const std::string& chip,
                     const std::string& extra = "");

// Bytes 0..size-1 of a deterministic pattern, different in every bank.
std::vector<uint8_t> patternBytes(uint32_t size, uint32_t seed = 1);


// The 16-bit wrapping sum of bytes [from, to).
uint16_t sum16(const std::vector<uint8_t>& bytes, size_t from, size_t to);
// Bytes [from, to) as a string of their own.
std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, size_t from, size_t to);
// The closing line of R and W: "Finished! DataSum %04X, OPCSum %4X\n".
std::string finished(uint16_t dataSum, uint16_t opcSum);

// Equal byte strings, or the first place where they differ.
::testing::AssertionResult sameBytes(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected);

// A hex image of whole 64 KB banks (bytes.size() a multiple of 65,536), made
// independently of the tool's writer: data records of 32 bytes, none for a
// run of 32 bytes that are all 0xFF, a bank-end record between banks, an end
// record, CR LF line ends.
std::string encodeHexImage(const std::vector<uint8_t>& bytes);

// The banks held by a hex image, decoded independently of the tool's reader:
// records must be ":"-lines ending in CR LF with correct checksums; offsets a
// bank does not name stay 0xFF. Empty when the text breaks these rules.
std::vector<uint8_t> decodeHexImage(const std::string& text);

}  // namespace veldrune::testing

// Every way out of a failed run prints one error line and releases the drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "app/run_tool.h"
#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

// The simulated PC, with one failure thrown from inside the run: at a console
// text or at a port read.
class FailingPc : public ForwardingPc {
public:
    FailingPc(sim::Machine& machine, std::function<void()> fail) : ForwardingPc(machine), fail_(std::move(fail)) {}

    std::string_view failOnText;  // the first console text holding this fails
    uint64_t failOnPortRead = 0;  // or the port read with this number (from 1)

    uint8_t portReadByte(uint16_t port) override {
        if (++portReads_ == failOnPortRead) failOnce();
        return machine_.portReadByte(port);
    }
    void consoleWrite(std::string_view text) override {
        if (!failOnText.empty() && text.find(failOnText) != std::string_view::npos) failOnce();
        machine_.consoleWrite(text);
    }

private:
    void failOnce() {
        if (failed_) return;
        failed_ = true;
        fail_();
    }
    std::function<void()> fail_;
    uint64_t portReads_ = 0;
    bool failed_ = false;
};

size_t count(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

struct Case {
    const char* name;
    std::function<void()> fail;
    bool whileReadingTheCommandLine;
    int status;
    std::string errorLine;
};

TEST(FailedRun, EveryFailureReleasesTheDriveAndPrintsOneErrorLine) {
    const Case cases[] = {
        {"memory, while the file names are built", [] { throw std::bad_alloc(); }, true, 244,
         "\nERR:fail to allocate memory!\n"},
        {"memory, in the command", [] { throw std::bad_alloc(); }, false, 244, "\nERR:fail to allocate memory!\n"},
        {"unexpected exception, in the command", [] { throw std::runtime_error("odd state"); }, false, 8,
         "\nERR:unexpected fault: odd state\n"},
        {"unexpected exception, while the file names are built", [] { throw std::logic_error("odd line"); },
         true, 8, "\nERR:unexpected fault: odd line\n"},
        {"anything thrown, in the command", [] { throw 42; }, false, 8, "\nERR:unexpected fault: unknown\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.enter();
        writeText(dir / "machine.toml", oneDrive(2, "ide", "SST39SF040"));
        std::unique_ptr<sim::Machine> machine = sim::Machine::fromFile(dir / "machine.toml").value();
        FailingPc pc(*machine, c.fail);
        if (c.whileReadingTheCommandLine)
            pc.failOnText = "\nPort: ";
        else
            pc.failOnPortRead = 500;  // deep inside the read, in the debug mode
        int status = app::runTool(pc, {"veldrune", "2", "r", "x.hex"}, (buildDir() / "veldrune").string(), {});
        const std::string& console = machine->console();
        EXPECT_EQ(status, c.status) << console;
        EXPECT_NE(console.find(c.errorLine), std::string::npos) << console;
        EXPECT_EQ(count(console, "ERR:"), 1u) << console;
        EXPECT_EQ(console.find("REBOOT"), std::string::npos);
        EXPECT_FALSE(machine->drive(2)->inDebugMode());
        const std::vector<sim::TraceEntry>& trace = machine->trace().entries();
        ASSERT_FALSE(trace.empty());
        EXPECT_TRUE(trace.back().out && trace.back().port == 0x1F7 && trace.back().value == 0x81)
            << "the run ends with the release";
    }
}

TEST(FailedRun, AWriteThatFailsGivesTheInterruptsBackAndQuietsTheUsbControllers) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040", "[drive.faults]\nprogram_fails = [ { address = 0x0005 } ]\n") +
                   "[[usb]]\ndevice = 0x24C4\nio_base = 0xD001\ninterrupt_enable = 0x000F\n");
    writeBytes(pc.path("fw.bin"), patternBytes(0x10000, 3));
    ToolResult result = pc.run("2 w fw.bin");
    EXPECT_EQ(result.status, 247) << result.console;
    sim::Machine& m = pc.machine();
    EXPECT_TRUE(m.interruptsEnabled());
    EXPECT_EQ(m.interruptTransitions(), 2u);
    // Ten restarts, each with its read-backs, go far past what the trace
    // keeps: the controller itself says whether the USB step was made.
    ASSERT_EQ(m.usb().size(), 1u);
    EXPECT_EQ(m.usb()[0].interruptEnableWrites(), std::vector<uint16_t>{0}) << "the USB step on the way out";
}

}  // namespace
}  // namespace veldrune::testing

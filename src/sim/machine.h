// The simulated PC: a Platform whose ports reach the two legacy ATA channels
// (0x1F0 and 0x170), the native channels of PCI IDE/SATA controllers (with
// optical drives and disks on them) and USB UHCI controllers, whose time is a
// virtual clock, whose keyboard is scripted and whose console is captured.
// Built from a machine file (docs/machine-file.md); what a drive keeps from
// one run to the next (flash, DSP memory, debug mode) is loaded at start and
// written back by save().
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "platform/platform.h"
#include "sim/ata_channel.h"
#include "sim/clock.h"
#include "host/console_model.h"
#include "sim/keyboard.h"
#include "sim/machine_file.h"
#include "sim/optical_drive.h"
#include "sim/pci_bus.h"
#include "sim/trace.h"
#include "sim/uhci_controller.h"

namespace veldrune::sim {

class Machine : public platform::Platform {
public:
    // Reads and builds the machine file. What is wrong with it, or with a
    // file it names, gives a Status whose text() is one line naming it.
    static base::Result<std::unique_ptr<Machine>> fromFile(const std::filesystem::path& file);
    // The same from text: relative paths are taken from baseDir, fileLabel names
    // the file in messages and gives the default state file name.
    static base::Result<std::unique_ptr<Machine>> fromToml(std::string_view text,
                                                           const std::filesystem::path& baseDir,
                                                           const std::string& fileLabel);
    // Builds the machine and loads (or creates) the flash and DSP images and the state file.
    static base::Result<std::unique_ptr<Machine>> build(const MachineConfig& config);

    // The machine with its devices, their flash erased (or seeded), nothing
    // read from or written to a file yet: build() does that.
    explicit Machine(const MachineConfig& config);
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Platform.
    uint8_t portReadByte(uint16_t port) override;
    void portWriteByte(uint16_t port, uint8_t value) override;
    uint16_t portReadWord(uint16_t port) override;
    void portWriteWord(uint16_t port, uint16_t value) override;
    void disableInterrupts() override;
    void enableInterrupts() override;
    void delayMs(uint16_t milliseconds) override;
    bool keyPressed() override;
    int readKey() override;
    void holdStops(bool on) override;
    bool keysFromTerminal() override { return keyboard_.hostAttached() || keysFromTerminal_; }
    // The scripted keys count as typed at a terminal (as the host's keys do
    // when the terminal is attached).
    void setKeysFromTerminal(bool on) { keysFromTerminal_ = on; }
    bool findPciDevice(uint16_t vendorId, uint16_t deviceId, uint16_t index,
                       platform::PciAddress& found) override;
    bool readConfigWord(const platform::PciAddress& where, uint8_t offset, uint16_t& value) override;
    void consoleWrite(std::string_view text) override;
    platform::CursorPosition getCursor() override;
    void setCursor(const platform::CursorPosition& position) override;
    int64_t calendarTime() override;
    uint64_t elapsedMs() override { return clock_.now() / 1'000'000; }
    bool consoleRedrawsInPlace() override { return console_.redrawsInPlace(); }
    std::tm localTime(int64_t seconds) override;

    // Writes the flash and DSP images and the state file, each through a
    // temporary file and a rename. A file that cannot be written ends the save
    // with a Status whose text() is one line naming it (the files written
    // before stay written).
    base::Status save();
    // After a power cut (the machine file's [power_cut]) the machine was saved
    // as it was at that instant; every further port access or delay is refused
    // (PowerLost), and a further save writes nothing and returns how the save
    // at the cut went.
    bool powerLost() const { return powerLost_; }
    // Port accesses that took place in this run.
    uint64_t portAccesses() const { return accesses_; }
    const std::filesystem::path& stateFile() const { return stateFile_; }

    // Console.
    const std::string& console() const { return console_.text(); }
    void clearConsole() { console_.clear(); }
    // The echo to standard output is buffered: it is flushed before a key is
    // read, when keys are polled or text written after CONSOLE_FLUSH_NS of
    // virtual time, by flushConsole() and when the machine goes.
    void echoConsole(bool on) { console_.setEcho(on); }
    // Echo by the rule of the real host: redrawn in place on a terminal, each
    // line once into a pipe or a file (the captured console stays as written).
    void echoConsoleToStandardOutput() { console_.echoToStandardOutput(); }
    // Writes out what the echo holds back (the end of the run).
    void flushConsoleEcho() {
        console_.flushEcho();
        consoleFlushedNs_ = clock_.now();
    }
    void flushConsole() {
        console_.flush();
        consoleFlushedNs_ = clock_.now();
    }
    static constexpr uint64_t CONSOLE_FLUSH_NS = 50 * NS_PER_MS;

    // Keyboard.
    void scheduleKey(uint64_t atMs, int key) { keyboard_.schedule(atMs, key); }
    Keyboard& keyboard() { return keyboard_; }
    // Lets keys come from the real terminal too (when standard input is one).
    void enableHostKeys();

    // Port trace.
    Trace& trace() { return trace_; }
    // Writes every further port access to the file; false when it cannot be opened.
    bool traceToFile(const std::filesystem::path& file) { return trace_.toFile(file); }

    // Time.
    uint64_t nowNs() const { return clock_.now(); }
    Clock& clock() { return clock_; }
    uint64_t portCostNs() const { return portCostNs_; }
    void setPortCostNs(uint64_t ns) { portCostNs_ = ns; }

    // Interrupt flag, and how often it changed (off->on and on->off both count).
    bool interruptsEnabled() const { return interruptsEnabled_; }
    unsigned interruptTransitions() const { return interruptTransitions_; }

    // Devices. position 1..4 (1 = 0x1F0 master, 2 = 0x1F0 slave, 3 = 0x170
    // master, 4 = 0x170 slave); nullptr when no optical drive sits there.
    OpticalDrive* drive(int position) { return drive(0, position); }
    // The same on the native channels of the controller-th [[controller]] (0: the legacy channels).
    OpticalDrive* drive(int controller, int position);
    // index 0: 0x1F0, 1: 0x170.
    AtaChannel& channel(int index) { return channels_[static_cast<size_t>(index & 1)]; }
    // The channel whose task file starts at base; nullptr when there is none.
    AtaChannel* channelAt(uint16_t base);
    PciBus& pci() { return pci_; }
    // The USB controllers in the order of the machine file.
    std::vector<UhciController>& usb() { return usb_; }

private:
    struct Persisted {
        OpticalDrive* drive = nullptr;
        int controller = 0;  // 0: on a legacy channel
        int position = 0;
        std::string where;
        std::filesystem::path flashImage;
        std::filesystem::path dspImage;
    };

    // Where a port leads: the channel or the USB controller that claims it
    // (a channel first, in the order of channels_), or nothing.
    struct PortRoute {
        AtaChannel* channel = nullptr;
        UhciController* usb = nullptr;
        bool wholeChannel = false;  // the channel takes all eight of its ports
    };
    // Fills the table by port once the channels and controllers are built.
    void buildPortRoutes();
    const PortRoute& route(uint16_t port) const { return routes_[routeOf_[port]]; }
    // Nearly every access of a run goes to one channel: the last channel
    // reached through the table, when it takes all eight of its ports, is
    // reached again with one comparison.
    bool onHotChannel(uint16_t port) const { return static_cast<uint32_t>(port) - hotBase_ < 8; }
    uint8_t readRouted(uint16_t port);
    void writeRouted(uint16_t port, uint8_t value);
    void noteHot(const PortRoute& to);

    void setInterrupts(bool enabled);
    void tick() { clock_.advance(portCostNs_); }
    // Counts a port access; cuts the power first when the machine file says
    // so. One comparison each for the count and the clock on the common path.
    void beforeAccess() {
        if (accesses_ + 1 >= slowAtAccess_ || clock_.now() >= cutAtNs_) [[unlikely]]
            refuseOrCut();
        ++accesses_;
    }
    // The power is already lost (PowerLost), or the cut is due now.
    [[noreturn]] void refuseOrCut();
    [[noreturn]] void cutPower();
    void flushConsoleWhenDue() {
        if (console_.pending() && clock_.now() - consoleFlushedNs_ >= CONSOLE_FLUSH_NS) flushConsole();
    }
    // What build() reads and creates after the constructor: the images, the state file.
    base::Status loadFiles(const MachineConfig& config);
    base::Status loadState();
    // The one line of a fault at a key of the machine file.
    base::Status fault(const std::string& where, const std::string& what) const;

    std::string label_;
    Clock clock_;
    uint64_t portCostNs_ = 1000;
    int64_t epochSeconds_ = DEFAULT_EPOCH;
    Keyboard keyboard_;
    bool keysFromTerminal_ = false;
    Trace trace_;
    host::ConsoleModel console_;
    uint64_t consoleFlushedNs_ = 0;
    PciBus pci_;
    std::vector<AtaChannel> channels_;  // 0x1F0, 0x170, then the native channels
    std::vector<UhciController> usb_;
    std::vector<Persisted> persisted_;
    std::filesystem::path stateFile_;
    bool interruptsEnabled_ = true;
    unsigned interruptTransitions_ = 0;
    // routeOf_[port] indexes routes_; routes_[0] leads nowhere.
    std::vector<PortRoute> routes_;
    std::unique_ptr<uint16_t[]> routeOf_;
    AtaChannel* hotChannel_ = nullptr;
    uint32_t hotBase_ = NO_HOT_CHANNEL;  // above every port: no port is on it
    static constexpr uint32_t NO_HOT_CHANNEL = 0x20000;
    uint64_t accesses_ = 0;
    // The access number from which beforeAccess leaves the common path: the
    // cut's access, 0 once the power is lost, never when no cut is set.
    uint64_t slowAtAccess_ = NEVER;
    uint64_t cutAtNs_ = NEVER;  // the clock time of the cut; NEVER when none is set
    bool powerLost_ = false;
    base::Status cutSave_;  // the save at the power cut
    static constexpr uint64_t NEVER = UINT64_MAX;
};

}  // namespace veldrune::sim

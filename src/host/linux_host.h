// The platform of a real Linux PC (x86 or x86-64): the drive's ports through
// the kernel's port permissions, PCI configuration space through sysfs, keys
// from the terminal or a pipe, the monotonic clock for delays.
//
// Safety: a port is touched only when a storage or USB controller decodes it
// and no kernel driver owns it (see PortGate); a break signal (Ctrl-C, SIGTERM)
// is an Esc for the waits, so the run ends through its fatal path and releases
// the drive, never in the middle of a byte exchange.
//
// Interrupts: a process cannot mask them. disableInterrupts makes the stretch
// as undisturbed as user space allows: memory locked, the real-time FIFO
// scheduler at its highest priority on the current CPU; enableInterrupts puts
// the scheduling back. Where that is not permitted it goes on without. Device
// interrupts, the kernel's own work and (with the kernel's real-time
// throttling) other tasks still run in between.
#pragma once

#include <sched.h>

#include <memory>
#include <string>

#include "host/console_model.h"
#include "host/job_control_hold.h"
#include "host/linux_host_keys.h"
#include "host/linux_host_ports.h"
#include "host/process_signals.h"
#include "host/pci_sysfs.h"
#include "platform/platform.h"

namespace veldrune::host {

using namespace veldrune::platform;

class LinuxHost : public Platform {
public:
    struct Options {
        bool allowDriverPorts = false;  // VELDRUNE_ALLOW_DRIVER_PORTS
    };
    explicit LinuxHost(Options options);
    ~LinuxHost() override;
    LinuxHost(const LinuxHost&) = delete;
    LinuxHost& operator=(const LinuxHost&) = delete;

    uint8_t portReadByte(uint16_t port) override;
    void portWriteByte(uint16_t port, uint8_t value) override;
    uint16_t portReadWord(uint16_t port) override;
    void portWriteWord(uint16_t port, uint16_t value) override;
    bool openChannel(uint16_t base) override;
    void disableInterrupts() override;
    void enableInterrupts() override;
    void delayMs(uint16_t milliseconds) override;
    bool keyPressed() override;
    int readKey() override;
    // Also holds job control back meanwhile (job_control_hold.h).
    void waitRunsToEnd(bool on) override;
    void holdStops(bool on) override { host::holdStops(on); }
    bool keysFromTerminal() override { return keys_->isTerminal(); }
    bool findPciDevice(uint16_t vendorId, uint16_t deviceId, uint16_t index, PciAddress& found) override;
    bool readConfigWord(const PciAddress& where, uint8_t offset, uint16_t& value) override;
    void consoleWrite(std::string_view text) override;
    CursorPosition getCursor() override;
    void setCursor(const CursorPosition& position) override;
    int64_t calendarTime() override;
    uint64_t elapsedMs() override { return runTimeNs() / 1'000'000; }
    std::vector<KernelDrive> kernelOpticalDrives() override;
    bool consoleRedrawsInPlace() override { return console_.redrawsInPlace(); }
    std::tm localTime(int64_t seconds) override;

    // Nanoseconds since the host was made (the time of the run trace).
    uint64_t runTimeNs() const;
    // Writes out what the console holds back (the end of the run).
    void finishConsole();

private:
    void note(const std::string& line);

    uint64_t startNs_;
    PciSysfs pci_;
    PortGate ports_;
    std::unique_ptr<HostKeys> keys_;
    ConsoleModel console_;
    std::unique_ptr<JobControlHold> jobControlHold_;

    // The interrupts-off stretch.
    bool stretch_ = false;
    bool memoryLocked_ = false;
    bool schedulerChanged_ = false;
    int savedPolicy_ = 0;
    struct sched_param savedParam_{};
    bool affinityChanged_ = false;
    cpu_set_t savedAffinity_{};
};

}  // namespace veldrune::host

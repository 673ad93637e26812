#include "host/linux_host.h"

#include "host/kernel_drives.h"

#include "host/process_signals.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define VELDRUNE_X86_PORTS 1
#endif

namespace veldrune::host {

namespace {

// The kernel keeps a share of each second for other tasks when a real-time
// task spins (unless that throttling is off: -1).
bool realTimeThrottled() {
    std::ifstream in("/proc/sys/kernel/sched_rt_runtime_us");
    long runtime = 0;
    return (in >> runtime) && runtime >= 0;
}

}  // namespace

LinuxHost::LinuxHost(Options options)
    : startNs_(monotonicNs()),
      ports_(pci_, PortGate::Options{"/proc/ioports", options.allowDriverPorts, {}},
             [this](const std::string& line) { note(line); }) {
    HostKeys::catchBreakSignals();
    console_.setKeepText(false);
    console_.echoToStandardOutput();
    keys_ = std::make_unique<HostKeys>(
        HostKeys::Options{}, [this](const std::string& line) { note(line); }, [this] { console_.flushEcho(); });
}

LinuxHost::~LinuxHost() {
    if (stretch_) enableInterrupts();
    finishConsole();
}

void LinuxHost::note(const std::string& line) {
    std::fflush(consoleOutput());
    std::fprintf(stderr, "veldrune: %s\n", line.c_str());
}

uint64_t LinuxHost::runTimeNs() const { return monotonicNs() - startNs_; }

void LinuxHost::finishConsole() { console_.flushEcho(); }

// Ports. A port the gate keeps closed reads as a floating bus and takes no writes.

uint8_t LinuxHost::portReadByte(uint16_t port) {
    keys_->noteActivity();
#ifdef VELDRUNE_X86_PORTS
    if (ports_.mayTouch(port)) return ::inb(port);
#endif
    return 0xFF;
}

void LinuxHost::portWriteByte(uint16_t port, uint8_t value) {
    keys_->noteActivity();
#ifdef VELDRUNE_X86_PORTS
    if (ports_.mayTouch(port)) ::outb(value, port);
#else
    (void)value;
#endif
}

uint16_t LinuxHost::portReadWord(uint16_t port) {
    keys_->noteActivity();
#ifdef VELDRUNE_X86_PORTS
    if (ports_.mayTouchWord(port)) return ::inw(port);
#endif
    return 0xFFFF;
}

void LinuxHost::portWriteWord(uint16_t port, uint16_t value) {
    keys_->noteActivity();
#ifdef VELDRUNE_X86_PORTS
    if (ports_.mayTouchWord(port)) ::outw(value, port);
#else
    (void)value;
#endif
}

bool LinuxHost::openChannel(uint16_t base) { return ports_.openChannel(base); }

// The interrupts-off stretch.

void LinuxHost::disableInterrupts() {
    if (stretch_) return;
    stretch_ = true;
#if !defined(__SANITIZE_ADDRESS__)
    // Locking a sanitized process would pin its huge shadow mappings.
    if (!memoryLocked_ && ::geteuid() == 0) memoryLocked_ = ::mlockall(MCL_CURRENT | MCL_FUTURE) == 0;
#endif
    // With one CPU and no real-time throttling a spinning wait would starve the
    // terminal and the signals that could end it: no real-time scheduling then.
    if (::sysconf(_SC_NPROCESSORS_ONLN) < 2 && !realTimeThrottled()) return;
    const int cpu = ::sched_getcpu();
    if (cpu >= 0 && ::sched_getaffinity(0, sizeof savedAffinity_, &savedAffinity_) == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        affinityChanged_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    savedPolicy_ = ::sched_getscheduler(0);
    if (savedPolicy_ >= 0 && ::sched_getparam(0, &savedParam_) == 0) {
        struct sched_param fifo{};
        fifo.sched_priority = ::sched_get_priority_max(SCHED_FIFO);
        schedulerChanged_ = ::sched_setscheduler(0, SCHED_FIFO, &fifo) == 0;
    }
}

void LinuxHost::enableInterrupts() {
    if (!stretch_) return;
    stretch_ = false;
    if (schedulerChanged_) ::sched_setscheduler(0, savedPolicy_, &savedParam_);
    if (affinityChanged_) ::sched_setaffinity(0, sizeof savedAffinity_, &savedAffinity_);
    schedulerChanged_ = false;
    affinityChanged_ = false;
}

void LinuxHost::waitRunsToEnd(bool on) {
    keys_->setWaitRunsToEnd(on);
    if (on && !jobControlHold_) jobControlHold_ = std::make_unique<JobControlHold>();
    if (!on) jobControlHold_.reset();
}

void LinuxHost::delayMs(uint16_t milliseconds) {
    struct timespec until;
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000L;
    if (until.tv_nsec >= 1'000'000'000L) {
        until.tv_nsec -= 1'000'000'000L;
        ++until.tv_sec;
    }
    // A signal cuts the sleep short; the full time is kept all the same.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

bool LinuxHost::keyPressed() { return keys_->keyPressed(); }

int LinuxHost::readKey() { return keys_->readKey(); }

bool LinuxHost::findPciDevice(uint16_t vendorId, uint16_t deviceId, uint16_t index, PciAddress& found) {
    return pci_.find(vendorId, deviceId, index, found);
}

bool LinuxHost::readConfigWord(const PciAddress& where, uint8_t offset, uint16_t& value) {
    return pci_.readConfigWord(where, offset, value);
}

// Console: on a terminal the text goes out at once and cursor moves become
// terminal sequences (the position is followed here, never asked of the
// terminal); on a pipe or a file each line goes out once, as it ends.

void LinuxHost::consoleWrite(std::string_view text) { console_.write(text); }

CursorPosition LinuxHost::getCursor() { return console_.cursor(); }

void LinuxHost::setCursor(const CursorPosition& position) { console_.setCursor(position); }

std::vector<KernelDrive> LinuxHost::kernelOpticalDrives() { return host::kernelOpticalDrives(); }

int64_t LinuxHost::calendarTime() { return static_cast<int64_t>(std::time(nullptr)); }

std::tm LinuxHost::localTime(int64_t seconds) {
    std::tm result{};
    const std::time_t t = static_cast<std::time_t>(seconds);
    if (::localtime_r(&t, &result) == nullptr) result = std::tm{};
    return result;
}

}  // namespace veldrune::host

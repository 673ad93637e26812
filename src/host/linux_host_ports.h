// The I/O ports of a real Linux host. A range of ports is touched only after
// it was checked against the kernel's table of I/O regions and the PCI class
// codes: a storage or USB controller must decode it and no kernel driver may
// own it (unless the user allows that explicitly, which opens the channel of
// the drive named for the run and nothing else). Access is then asked of the
// kernel with ioperm for exactly the ports checked (both ports of a word
// access), so the kernel itself keeps every other port closed; iopl is never
// used.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/io_ports_map.h"
#include "host/pci_sysfs.h"

namespace veldrune::host {

class PortGate {
public:
    struct Options {
        std::string ioportsFile = "/proc/ioports";
        bool allowDriverPorts = false;  // the run's channel even when a driver owns it (the user's explicit choice)
        // The kernel's port permission (ioperm); 0 or an errno.
        std::function<int(uint32_t first, uint32_t count, bool on)> permit;
    };
    // report takes the one-line messages (without line end).
    PortGate(PciSysfs& pci, Options options, std::function<void(const std::string&)> report);

    // The channel base..base+7 the run is to use: checked and granted, or
    // false with the reason reported.
    bool openChannel(uint16_t base);
    // Whether port may be touched. A port not yet checked is checked now; a
    // range that may not be touched is reported once and left alone.
    bool mayTouch(uint16_t port) {
        const uint8_t s = state_[port];
        return s == GRANTED || (s == UNKNOWN && checkLazily(port));
    }
    // The same for a 16-bit access, which reaches port and port + 1.
    bool mayTouchWord(uint16_t port) { return port < 0xFFFF && mayTouch(port) && mayTouch(static_cast<uint16_t>(port + 1)); }

private:
    enum : uint8_t { UNKNOWN = 0, GRANTED = 1, REFUSED = 2 };

    bool checkLazily(uint16_t port);
    // Checks first..last; on success grants exactly that range. Reports the
    // reason of a refusal when it returns false.
    bool check(uint32_t first, uint32_t last, bool forChannel);
    bool askKernel(uint32_t first, uint32_t last);
    void mark(uint32_t first, uint32_t last, uint8_t state);
    std::string refusal(const PortsCheck& c, uint32_t first, uint32_t last, bool forChannel);

    PciSysfs& pci_;
    Options options_;
    std::function<void(const std::string&)> report_;
    std::vector<uint8_t> state_;
    bool permissionRefused_ = false;
};

}  // namespace veldrune::host

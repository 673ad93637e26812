/*
 * Decides which I/O ports the process may touch and keeps one state for each port of the 64K
 * space. Both openChannel and checkLazily go through check, which reads the kernel's table of I/O
 * regions, lets checkPorts judge the range with class codes from PciSysfs, and asks the kernel for
 * the ports. It then marks them GRANTED, or gives them back, reports the reason and marks them
 * REFUSED. mayTouch answers a decided port from its state alone. Once the kernel itself has
 * refused, check fails at once for the rest of the gate's life.
 */
#include "host/linux_host_ports.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define VELDRUNE_X86_PORTS 1
#endif

namespace veldrune::host {

namespace {

std::string readWholeFile(const std::string& path, bool& ok) {
    std::ifstream in(path);
    // ok says only that the file opened: an empty file is still ok, and one that did not open
    // gives an empty text.
    ok = static_cast<bool>(in);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string hexRange(uint32_t first, uint32_t last) {
    char text[32];
    std::snprintf(text, sizeof text, "%x-%x", static_cast<unsigned>(first), static_cast<unsigned>(last));
    return text;
}

bool kernelLockedDown() {
    bool ok = false;
    const std::string text = readWholeFile("/sys/kernel/security/lockdown", ok);
    // The file lists the modes and puts the active one in brackets, as in "none [integrity]
    // confidentiality", so the bare word would match on an unlocked kernel too. Without the file
    // the kernel counts as not locked down.
    return ok && (text.find("[integrity]") != std::string::npos || text.find("[confidentiality]") != std::string::npos);
}

std::string permissionMessage(int error) {
    if (error == ENOSYS || error == EINVAL)
        return std::string("no access to the I/O ports: this kernel does not grant it (") + std::strerror(error) + ")";
    // Tested before the user ID, because under a lockdown the advice to run as root would not
    // help.
    if (kernelLockedDown())
        return "no access to the I/O ports: the kernel is locked down (see /sys/kernel/security/lockdown), "
               "which refuses port access even to root";
    if (::geteuid() != 0) return "no access to the I/O ports: run veldrune as root (it needs CAP_SYS_RAWIO)";
    return std::string("no access to the I/O ports: ") + std::strerror(error) +
           " (root needs CAP_SYS_RAWIO, which a container or a security module may withhold)";
}

}  // namespace

PortGate::PortGate(PciSysfs& pci, Options options, std::function<void(const std::string&)> report)
    : pci_(pci), options_(std::move(options)), report_(std::move(report)), state_(65536, UNKNOWN) {
    // A permit supplied by the caller is kept, which lets a test stand in for the kernel. The
    // default one answers ENOSYS off x86, and permissionMessage turns that into "this kernel does
    // not grant it".
    if (!options_.permit) {
        options_.permit = [](uint32_t first, uint32_t count, bool on) {
#ifdef VELDRUNE_X86_PORTS
            // ioperm covers the whole port space on current kernels.
            return ::ioperm(first, count, on ? 1 : 0) == 0 ? 0 : errno;
#else
            (void)first;
            (void)count;
            (void)on;
            return ENOSYS;
#endif
        };
    }
}

void PortGate::mark(uint32_t first, uint32_t last, uint8_t state) {
    for (uint32_t p = first; p <= last && p < state_.size(); ++p) state_[p] = state;
}

bool PortGate::askKernel(uint32_t first, uint32_t last) {
    // permit takes a count, not an end: 1f0-1f7 is asked for as 0x1F0 and 8.
    const int error = options_.permit(first, last - first + 1, true);
    if (error == 0) return true;
    // Reported for the first refusal only; the flag then makes check return early, so a scan over
    // many ports does not repeat the message.
    if (!permissionRefused_) report_(permissionMessage(error));
    permissionRefused_ = true;
    return false;
}

std::string PortGate::refusal(const PortsCheck& c, uint32_t first, uint32_t last, bool forChannel) {
    const std::string range = hexRange(first, last);
    switch (c.use) {
        case PortsUse::NotDecoded:
            return forChannel ? "no ATA controller decodes the ports " + range + " of this channel, so no drive can "
                                "answer there"
                              : "ports " + range + " left alone: no ATA controller decodes them";
        case PortsUse::OtherDevice:
            return "the ports " + range + " belong to the PCI device " + c.device +
                   ", which is no ATA or USB controller";
        case PortsUse::DriverOwned: {
            // The name from sysfs comes first because the unbind path below is built from it; the
            // owner in the port table serves when there is no PCI device or no bound driver.
            std::string driver = c.device.empty() ? std::string() : pci_.driverOf(c.device);
            if (driver.empty()) driver = c.owner;
            std::string release = c.device.empty()
                                      ? "unload it first (rmmod " + driver + ")"
                                      : "release the controller first: echo " + c.device + " > /sys/bus/pci/drivers/" +
                                            driver + "/unbind";
            if (!forChannel)
                return "ports " + range + (c.device.empty() ? "" : " of " + c.device) +
                       " left alone: the driver " + driver + " owns them";
            return "the ports " + range + " are owned by the driver " + driver + "; " + release +
                   " (or set VELDRUNE_ALLOW_DRIVER_PORTS=1 to use them all the same, at your own risk)";
        }
        case PortsUse::Usable: break;
    }
    return {};
}

bool PortGate::check(uint32_t first, uint32_t last, bool forChannel) {
    if (permissionRefused_) return false;
    bool ok = false;
    const std::string text = readWholeFile(options_.ioportsFile, ok);
    const std::vector<IoRegion> regions = parseIoPorts(text);
    const PortsCheck c = checkPorts(regions, first, last, [this](const std::string& d) { return pci_.classOf(d); });
    // The user's override opens the run's own channel only: the scan and the
    // USB step keep away from ports a driver owns.
    const bool use = c.use == PortsUse::Usable ||
                     (c.use == PortsUse::DriverOwned && options_.allowDriverPorts && forChannel);
    // A single port that may not be touched settles its 8-port block at once.
    uint32_t askFirst = first, askLast = last;
    if (!forChannel) {
        // Port 0xC004 gives the block c000-c007. The block is used for the report and the REFUSED
        // marks only; the kernel is asked for the single port, and a grant covers just that port.
        askFirst = first & ~7u;
        askLast = askFirst + 7;
    }
    // Asked first: without the right to the ports the table shows no addresses
    // (and its answer would mislead). Only the ports checked are ever granted.
    if (!askKernel(first, last)) return false;
    if (use) {
        mark(first, last, GRANTED);
        return true;
    }
    // askKernel has already opened the range, so a refusal must close it again before returning.
    options_.permit(first, last - first + 1, false);
    if (!ok) {
        report_("cannot read " + options_.ioportsFile + ": the ports " + hexRange(first, last) + " are left alone");
    } else {
        report_(refusal(c, forChannel ? first : askFirst, forChannel ? last : askLast, forChannel));
    }
    mark(askFirst, askLast, REFUSED);
    return false;
}

bool PortGate::openChannel(uint16_t base) {
    // Held in 32 bits so that the end cannot wrap: base 0xFFF8 ends at 0xFFFF and passes, 0xFFF9
    // ends at 0x10000 and is refused before state_ is indexed.
    const uint32_t last = static_cast<uint32_t>(base) + 7;
    if (last > 0xFFFF) {
        report_("the channel at " + hexRange(base, last) + " lies beyond the I/O port space");
        return false;
    }
    bool granted = true;
    // One port that is not GRANTED sends the whole channel to check, even if a scan has marked it
    // REFUSED, since the override for driver-owned ports counts only there.
    for (uint32_t p = base; p <= last; ++p) granted = granted && state_[p] == GRANTED;
    return granted || check(base, last, true);
}

bool PortGate::checkLazily(uint16_t port) {
    // A failure in askKernel, or the early return after one, leaves the port UNKNOWN. It is
    // settled below so that mayTouch does not come back here for it.
    if (check(port, port, false)) return state_[port] == GRANTED;
    // Whatever was decided, this port is settled now: refused ports stay untouched.
    if (state_[port] == UNKNOWN) state_[port] = REFUSED;
    return false;
}

}  // namespace veldrune::host

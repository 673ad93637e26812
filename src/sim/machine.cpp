/*
 * Builds a simulated PC from a machine description and then serves its port accesses, delays,
 * keys, console and calendar in virtual time. Construction runs in stages: the description is
 * parsed, the constructor makes channels, drives and the port table, and loadFiles() brings in
 * images and the saved debug windows. A port access then goes through a cached channel or the port
 * table to an ATA channel or a USB controller, and is put in the trace. Drive contents reach the
 * disk when save() is called or when a simulated power cut saves them itself; after a cut, port
 * accesses and delays throw PowerLost.
 */
#include "sim/machine.h"

#include "host/process_signals.h"
#include "platform/files.h"

#include "platform/power_lost.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <unistd.h>

namespace veldrune::sim {

namespace {

// Reads errno, so it must be called before another library call can change it.
std::string systemError() { return std::strerror(errno); }

// The target holds either the old or the new content (platform/files.h).
bool writeFileAtomically(const std::filesystem::path& file, const void* data, size_t size, std::string& error) {
    return platform::replaceFile(file.string(), data, size, platform::FileUse::Output, &error);
}

// A file the machine reads and replaces must be an ordinary file: a FIFO
// would block the run for ever, a folder or a device cannot be replaced. Its
// folder must take the temporary file of a save, so that a run is never made
// only to find afterwards that its result cannot be kept.
bool usableFile(const std::filesystem::path& file, std::string& error) {
    // The error code overload does not throw for a missing file: it reports "not found", which
    // passes both type checks below. A file that does not exist yet is therefore usable as long as
    // its folder is.
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(file, ec);
    if (std::filesystem::is_directory(status)) {
        error = file.string() + " is a folder, not a file";
        return false;
    }
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        error = file.string() + " is not an ordinary file";
        return false;
    }
    std::filesystem::path folder = file.parent_path();
    // A bare file name has an empty parent path, and access() on an empty path fails, so the
    // current folder is named explicitly.
    if (folder.empty()) folder = ".";
    // Making a new entry in a folder needs both write and search permission on it.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        error = "cannot write in the folder " + folder.string() + ": " + systemError();
        return false;
    }
    return true;
}

// Fills `bytes` from a file that must have exactly its size. Returns false
// with a message when it cannot be read or has another size.
bool readImage(const std::filesystem::path& file, std::vector<uint8_t>& bytes, const std::string& owner,
               std::string& error) {
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) {
        error = file.string() + " is a folder, not an image file";
        return false;
    }
    // An image that is only being read must still pass the test for a replaceable file, because
    // save() writes it back later.
    if (!usableFile(file, error)) return false;
    std::vector<uint8_t> read;
    // The limit is one byte above the wanted size, so that a longer file shows up as a size
    // mismatch without being read whole: for a 524288-byte chip at most 524289 bytes are asked
    // for.
    if (!platform::readFile(file.string(), bytes.size() + 1, &read, &error)) {
        if (error.empty()) error = "cannot read " + file.string() + ": " + systemError();
        return false;
    }
    if (read.size() != bytes.size()) {
        std::error_code ec;
        // What was read may stop at the limit, so the message takes the real size from the file
        // system and uses the count read only if that fails.
        const uintmax_t size = std::filesystem::file_size(file, ec);
        error = file.string() + " holds " + std::to_string(ec ? read.size() : size) + " bytes, " + owner + " has " +
                std::to_string(bytes.size());
        return false;
    }
    // Reached only with the exact size; on every failure above, `bytes` keeps its old contents.
    bytes = std::move(read);
    return true;
}

// Deterministic demo contents: a splitmix64 stream from the seed, eight bytes
// per step, low byte first.
void fillSeeded(std::vector<uint8_t>& bytes, uint64_t seed) {
    uint64_t state = seed;
    for (size_t i = 0; i < bytes.size(); i += 8) {
        // The increment comes before the mixing, so a seed of 0 gives a usable stream too.
        // Changing a constant or the order of steps changes the contents that an existing seed
        // stands for.
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The second condition cuts the last step short when the size is no multiple of 8: with 12
        // bytes, the second step gives only its four low bytes.
        for (size_t k = 0; k < 8 && i + k < bytes.size(); ++k) bytes[i + k] = static_cast<uint8_t>(z >> (8 * k));
    }
}

// These words go into the state file and must stay the ones loadState() accepts. DebugWindow::None
// has no case of its own and comes out as "ata", which loadState() turns back into None.
const char* windowName(DebugWindow window) {
    switch (window) {
        case DebugWindow::Flash: return "flash";
        case DebugWindow::Dsp: return "dsp";
        default: return "ata";
    }
}

}  // namespace

base::Result<std::unique_ptr<Machine>> Machine::fromFile(const std::filesystem::path& file) {
    const std::string label = file.string();
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(file, ec);
    if (std::filesystem::is_directory(status))
        return base::Status::unusable(label + ": is a folder, not a machine file");
    // Tested before the open, since opening a FIFO for reading blocks until a writer appears.
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        return base::Status::unusable(label + ": is not an ordinary file");
    std::ifstream in(file, std::ios::binary);
    if (!in) return base::Status::unusable(label + ": cannot read the machine file: " + systemError());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return base::Status::unusable(label + ": cannot read the machine file");
    std::filesystem::path baseDir = file.parent_path();
    // The folder of the machine file is handed on as the base folder, so it must not be empty when
    // the file was named without one.
    if (baseDir.empty()) baseDir = ".";
    return fromToml(text, baseDir, label);
}

base::Result<std::unique_ptr<Machine>> Machine::fromToml(std::string_view text, const std::filesystem::path& baseDir,
                                                         const std::string& fileLabel) {
    const base::Result<MachineConfig> config = parseMachineFile(text, baseDir, fileLabel);
    if (!config) return config.status();
    return build(*config);
}

// The constructor cannot return a status, so everything that can fail with a message waits for
// loadFiles(). On failure the half-loaded machine is destroyed, which writes no image, as the
// destructor does not save.
base::Result<std::unique_ptr<Machine>> Machine::build(const MachineConfig& config) {
    auto machine = std::make_unique<Machine>(config);
    if (base::Status loaded = machine->loadFiles(config); !loaded) return loaded;
    return machine;
}

// Channels must exist before devices are attached to them, and the port table comes last because
// it keeps their addresses. A cut setting of 0 means no cut and becomes NEVER, so later code needs
// just one comparison. A drive whose chip cannot be made is skipped, which leaves persisted_
// shorter than the configured list; loadFiles() relies on that.
Machine::Machine(const MachineConfig& config)
    : label_(config.label),
      portCostNs_(config.portCostNs),
      epochSeconds_(config.epochSeconds),
      keyboard_(clock_),
      stateFile_(config.stateFile),
      slowAtAccess_(config.cutAtAccess != 0 ? config.cutAtAccess : NEVER),
      cutAtNs_(config.cutAtNs != 0 ? config.cutAtNs : NEVER) {
    trace_.setLimit(config.traceLimit);
    console_.setBuffered(true);
    keyboard_.setWatchdogMs(config.watchdogMs);
    for (const auto& [atMs, key] : config.keys) keyboard_.schedule(atMs, key);
    for (const PciDevice& device : config.pci) pci_.add(device);
    for (const UsbDescription& usb : config.usb)
        if (usb.ioBase != 0) usb_.emplace_back(usb.ioBase, usb.interruptEnable);

    channels_.reserve(config.channels.size());
    // The two legacy channels exist in every machine. A configured channel with the same base
    // changes their settings below instead of adding a second channel there.
    channels_.emplace_back(LEGACY_PRIMARY, 0x7F);
    channels_.emplace_back(LEGACY_SECONDARY, 0x7F);
    for (const auto& [base, settings] : config.channels) {
        // Looked up afresh on each pass: emplace_back can move the channels, so a pointer from an
        // earlier pass may no longer hold.
        AtaChannel* c = channelAt(base);
        if (c == nullptr) c = &channels_.emplace_back(base, settings.floating);
        c->setFloating(settings.floating);
        c->setShadow(settings.shadow);
    }
    auto attach = [&](const Placement& at, std::unique_ptr<AtaDevice> device) {
        AtaChannel* c = channelAt(at.channelBase);
        if (c != nullptr) c->attach(at.slot, std::move(device));
    };

    for (const DriveDescription& desc : config.drives) {
        std::unique_ptr<FlashPart> part = makeFlashPart(desc.chip);
        if (!part) continue;  // loadFiles() names it
        part->setFaults(desc.faults);
        auto drive = std::make_unique<OpticalDrive>(clock_, desc.controller, std::move(part));
        // Taken before the move: ownership goes to the channel, directly or inside a ResetBusy
        // wrapper, while persisted_ needs plain access to the drive for saving and loading.
        OpticalDrive* d = drive.get();
        if (desc.resetBusyMs != 0) {
            attach(desc.placement, std::make_unique<ResetBusy>(clock_, desc.resetBusyMs * NS_PER_MS, std::move(drive)));
        } else {
            attach(desc.placement, std::move(drive));
        }
        persisted_.push_back(
            Persisted{d, desc.placement.controller, desc.position, desc.where, desc.flashImage, desc.dspImage});
        // Starting contents for a chip without an image: the seeded stream, or 0xFF as in erased
        // flash. loadFiles() replaces them if the image file exists, and otherwise creates the
        // file from them.
        std::vector<uint8_t>& cells = d->flash().cells();
        if (desc.seeded) {
            fillSeeded(cells, desc.flashSeed);
        } else {
            std::fill(cells.begin(), cells.end(), 0xFF);
        }
    }
    // Disks get no entry in persisted_, so save() writes nothing for them and drive() does not
    // find them.
    for (const DiskDescription& disk : config.disks) attach(disk.placement, std::make_unique<AtaDisk>());
    buildPortRoutes();
}

// Works in two phases: first every existing image and the state file are read and every new path
// is tested, then the missing images are written. An error in the first phase leaves the disk as
// it was.
base::Status Machine::loadFiles(const MachineConfig& config) {
    struct NewImage {
        std::filesystem::path file;
        const std::vector<uint8_t>* bytes;
        std::string where;
    };
    std::vector<NewImage> created;  // images that do not exist yet
    // Walks persisted_ in step with the configured drives, as both have the same order. If the
    // second of three chips could not be built, persisted_ holds the first and third; at the
    // second drive the `where` texts differ, and that drive is named in the error.
    auto built = persisted_.begin();
    for (const DriveDescription& desc : config.drives) {
        if (built == persisted_.end() || built->where != desc.where)
            return fault(desc.where, "the chip " + desc.chip.name + " cannot be built");
        OpticalDrive* d = (built++)->drive;
        std::vector<uint8_t>& cells = d->flash().cells();
        std::string error;
        std::error_code ec;
        if (!desc.flashImage.empty() && std::filesystem::exists(desc.flashImage, ec)) {
            if (!readImage(desc.flashImage, cells, "the chip " + desc.chip.name, error))
                return fault(desc.where + ".flash_image", error);
        } else if (!desc.flashImage.empty()) {
            if (!usableFile(desc.flashImage, error)) return fault(desc.where + ".flash_image", error);
            // Only noted here; the pointer is to the drive's own vector, which lives as long as
            // the machine.
            created.push_back({desc.flashImage, &cells, desc.where + ".flash_image"});
        }
        std::vector<uint8_t>& dsp = d->dsp();
        if (!desc.dspImage.empty() && std::filesystem::exists(desc.dspImage, ec)) {
            if (!readImage(desc.dspImage, dsp, "the DSP memory", error)) return fault(desc.where + ".dsp_image", error);
        } else if (!desc.dspImage.empty()) {
            if (!usableFile(desc.dspImage, error)) return fault(desc.where + ".dsp_image", error);
            created.push_back({desc.dspImage, &dsp, desc.where + ".dsp_image"});
        }
    }
    std::string error;
    if (!stateFile_.empty() && !usableFile(stateFile_, error)) return fault("state_file", error);
    // Needs the drives, which the constructor has made, and runs before any image is created, so a
    // malformed state file creates nothing.
    if (base::Status state = loadState(); !state) return state;
    // Only a machine file that holds together creates files.
    for (const NewImage& image : created) {
        // A failure here stops the loop, but images written before it stay on the disk.
        if (!writeFileAtomically(image.file, image.bytes->data(), image.bytes->size(), error))
            return fault(image.where, error);
    }
    return base::Status::ok();
}

// Only pending console and trace output is written out. Flash, DSP memory and windows are lost
// unless save() was called.
Machine::~Machine() {
    console_.flush();
    trace_.flush();
}

// Gives messages of the form "label: where: what", with `where` the key in the machine file, such
// as "state_file".
base::Status Machine::fault(const std::string& where, const std::string& what) const {
    return base::Status::unusable(oneLine(label_ + ": " + where + ": " + what));
}

base::Status Machine::loadState() {
    if (stateFile_.empty()) return base::Status::ok();
    std::error_code ec;
    // A missing state file is no error, as on a first run: the drives keep the window they were
    // built with.
    if (!std::filesystem::exists(stateFile_, ec)) return base::Status::ok();
    const std::string name = stateFile_.string();
    std::ifstream in(stateFile_);
    if (!in) return base::Status::unusable(name + ": cannot read the state file: " + systemError());
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // getline strips only the line feed, so a file with CR LF line ends leaves a carriage
        // return here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        std::istringstream fields(line);
        std::string word, window, extra;
        int position = 0;
        int controller = 0;
        bool ok = static_cast<bool>(fields >> word >> position >> window) && word == "drive";
        // The controller part is optional. "drive 2 flash" leaves controller at 0, "drive 2 flash
        // controller 1" sets it to 1, and a further word makes the line malformed. An explicit 0
        // is refused, as save() leaves the number out in that case.
        if (ok && fields >> extra) {
            ok = extra == "controller" && static_cast<bool>(fields >> controller) && controller >= 1 &&
                 !(fields >> extra);
        }
        if (!ok || position < 1 || position > 4 || (window != "ata" && window != "flash" && window != "dsp"))
            return base::Status::malformed(name + ": line " + std::to_string(number) +
                                           ": expected \"drive <1-4> <ata|flash|dsp> [controller <n>]\"");
        // A drive no longer in the machine file is forgotten.
        if (OpticalDrive* d = drive(controller, position)) {
            // Applied line by line, so the last of several lines for one drive wins.
            d->setWindow(window == "flash" ? DebugWindow::Flash
                         : window == "dsp" ? DebugWindow::Dsp
                                           : DebugWindow::None);
        }
    }
    return base::Status::ok();
}

// Files are replaced one at a time and the first failure ends the save, so those before it already
// hold the new contents while the rest keep the old.
base::Status Machine::save() {
    trace_.flush();
    // The cut has saved already. Its result is returned and nothing is written again, so the files
    // keep the state of the moment the power went.
    if (powerLost_) return cutSave_;
    std::string error;
    for (const Persisted& p : persisted_) {
        const std::vector<uint8_t>& cells = p.drive->flash().cells();
        if (!p.flashImage.empty() && !writeFileAtomically(p.flashImage, cells.data(), cells.size(), error))
            return fault(p.where + ".flash_image", error);
        const std::vector<uint8_t>& dsp = p.drive->dsp();
        if (!p.dspImage.empty() && !writeFileAtomically(p.dspImage, dsp.data(), dsp.size(), error))
            return fault(p.where + ".dsp_image", error);
    }
    if (stateFile_.empty()) return base::Status::ok();
    // The leading # makes loadState() skip this line as a comment.
    std::string state = "# Simulated drive state: drive <position> <ata|flash|dsp> [controller <n>]\n";
    for (const Persisted& p : persisted_) {
        state += "drive " + std::to_string(p.position) + " " + windowName(p.drive->window());
        if (p.controller != 0) state += " controller " + std::to_string(p.controller);
        state += "\n";
    }
    if (!writeFileAtomically(stateFile_, state.data(), state.size(), error))
        return base::Status::unusable(stateFile_.string() + ": " + error);
    return base::Status::ok();
}

// Gives each of the 65536 ports a small index into routes_. Entry 0 is the empty route, and the
// new array starts zeroed, so a port nobody claims leads there.
void Machine::buildPortRoutes() {
    // The channels and controllers are all built: their addresses stay.
    routes_.assign(1, PortRoute{});
    routeOf_ = std::make_unique<uint16_t[]>(0x10000);
    // The first claim on a port wins, so channels go before USB controllers and earlier channels
    // before later ones. With channels at 0x1000 and 0x1004, ports 0x1004 to 0x1007 stay with the
    // first and the second gets only 0x1008 to 0x100B. The port counter is 32 bits wide because a
    // 16-bit one would wrap after 0xFFFF and never end the loop.
    auto claim = [&](uint32_t first, uint32_t count, const PortRoute& to) {
        const auto index = static_cast<uint16_t>(routes_.size());
        routes_.push_back(to);
        for (uint32_t port = first; port < first + count && port <= 0xFFFF; ++port)
            if (routeOf_[port] == 0) routeOf_[port] = index;
    };
    for (AtaChannel& c : channels_) claim(c.base(), 8, PortRoute{&c, nullptr, false});
    for (UhciController& u : usb_) claim(u.base(), UHCI_IO_SIZE, PortRoute{nullptr, &u, false});
    for (size_t index = 1; index < routes_.size(); ++index) {
        PortRoute& to = routes_[index];
        if (to.channel == nullptr) continue;
        const uint32_t base = to.channel->base();
        // True only if all eight ports lead to this channel. One at 0xFFFC has just four ports
        // below the limit and fails, as does one that lost a port to an earlier claim.
        to.wholeChannel = true;
        for (uint32_t port = base; port < base + 8; ++port)
            if (port > 0xFFFF || routeOf_[port] != index) to.wholeChannel = false;
    }
}

// Remembers the channel so that the next byte accesses can skip the port table. That shortcut goes
// by the base address alone, so a channel sharing its range is kept out: it would take accesses
// that belong to another device.
void Machine::noteHot(const PortRoute& to) {
    if (!to.wholeChannel) return;
    hotChannel_ = to.channel;
    hotBase_ = to.channel->base();
}

uint8_t Machine::readRouted(uint16_t port) {
    const PortRoute& to = route(port);
    if (to.channel != nullptr) {
        noteHot(to);
        return to.channel->readByte(port);
    }
    if (to.usb != nullptr) return to.usb->readByte(port);
    // A port without a device reads as all ones; a write to one is dropped in writeRouted().
    return 0xFF;
}

void Machine::writeRouted(uint16_t port, uint8_t value) {
    const PortRoute& to = route(port);
    if (to.channel != nullptr) {
        noteHot(to);
        to.channel->writeByte(port, value);
    } else if (to.usb != nullptr) {
        to.usb->writeByte(port, value);
    }
}

// The first call makes the cut; later ones only throw again, so a caller that catches PowerLost
// still cannot reach a device.
void Machine::refuseOrCut() {
    if (powerLost_) throw platform::PowerLost{accesses_ + 1, clock_.now()};
    cutPower();
}

// The order matters. The drives are told of the cut first, so that the images show what it left.
// The save must come before powerLost_ is set, since save() then writes nothing and returns
// cutSave_. The function ends in a throw, so control does not come back to the caller.
void Machine::cutPower() {
    for (const Persisted& p : persisted_) p.drive->powerCut();
    cutSave_ = save();
    powerLost_ = true;
    slowAtAccess_ = 0;  // every further access is refused
    throw platform::PowerLost{accesses_ + 1, clock_.now()};
}

uint8_t Machine::portReadByte(uint16_t port) {
    beforeAccess();
    uint8_t value;
    if (onHotChannel(port)) [[likely]] {
        // A null result means that the selected device cannot be reached directly as an optical
        // drive, and the channel answers instead. The register number is the distance from the
        // base: port base + 7 is register 7.
        OpticalDrive* drive = hotChannel_->currentDrive();
        value = drive != nullptr ? drive->readRegister(static_cast<int>(port - hotBase_)) : hotChannel_->readByte(port);
    } else {
        value = readRouted(port);
    }
    // The value is known only after the read, but the time is still that of the start, because
    // tick() comes afterwards.
    trace_.record(clock_.now(), false, false, port, value, !interruptsEnabled_);
    tick();
    return value;
}

void Machine::portWriteByte(uint16_t port, uint8_t value) {
    beforeAccess();
    // No device moves the clock: the access is recorded as it begins.
    trace_.record(clock_.now(), true, false, port, value, !interruptsEnabled_);
    if (onHotChannel(port)) [[likely]] {
        // A plain optical drive takes its registers straight; the device
        // register, which reaches both devices, goes through the channel.
        const int offset = static_cast<int>(port - hotBase_);
        OpticalDrive* drive = hotChannel_->currentDrive();
        if (drive != nullptr && offset != AtaChannel::DEVICE_REGISTER) {
            drive->writeRegister(offset, value);
        } else {
            hotChannel_->writeByte(port, value);
        }
    } else {
        writeRouted(port, value);
    }
    tick();
}

// Word accesses use the port table each time and leave the remembered channel alone. The owner of
// the first port gets the whole word, even if the next port belongs to another device.
uint16_t Machine::portReadWord(uint16_t port) {
    beforeAccess();
    uint16_t value = 0xFFFF;
    const PortRoute& to = route(port);
    if (to.channel != nullptr) {
        value = to.channel->readWord(port);
    } else if (to.usb != nullptr) {
        value = to.usb->readWord(port);
    }
    trace_.record(clock_.now(), false, true, port, value, !interruptsEnabled_);
    tick();
    return value;
}

void Machine::portWriteWord(uint16_t port, uint16_t value) {
    beforeAccess();
    const PortRoute& to = route(port);
    if (to.channel != nullptr) {
        to.channel->writeWord(port, value);
    } else if (to.usb != nullptr) {
        to.usb->writeWord(port, value);
    }
    // Recorded after the device has the value, unlike a byte write; the clock has not moved in
    // between, so the time is the same.
    trace_.record(clock_.now(), true, true, port, value, !interruptsEnabled_);
    tick();
}

void Machine::setInterrupts(bool enabled) {
    // Only real changes count and reach the trace: starting from enabled, two disables and one
    // enable make two transitions.
    if (interruptsEnabled_ == enabled) return;
    ++interruptTransitions_;
    interruptsEnabled_ = enabled;
    trace_.recordInterrupts(clock_.now(), enabled);
}

void Machine::disableInterrupts() { setInterrupts(false); }

void Machine::enableInterrupts() { setInterrupts(true); }

void Machine::delayMs(uint16_t milliseconds) {
    // Delays are refused after a cut as well, so a program cannot wait its way past it.
    if (powerLost_) throw platform::PowerLost{accesses_ + 1, clock_.now()};
    const uint64_t end = clock_.now() + milliseconds * NS_PER_MS;
    // A cut that falls within the delay, or exactly at its end, happens at its own time: at 5 ms,
    // a 10 ms delay with a cut set for 12 ms stops the clock at 12, not 15.
    if (end >= cutAtNs_) {
        clock_.advanceTo(cutAtNs_);
        cutPower();
    }
    clock_.advance(milliseconds * NS_PER_MS);
}

bool Machine::keyPressed() {
    // Every wait polls for Esc: what was written before it shows while it lasts.
    flushConsoleWhenDue();
    return keyboard_.keyPressed();
}

int Machine::readKey() {
    // A person at the terminal must see the prompt before the run waits.
    flushConsoleEcho();
    return keyboard_.readKey();
}

void Machine::holdStops(bool on) { host::holdStops(on); }

void Machine::enableHostKeys() {
    // A repeated call keeps the source already attached. Once readKey() has met the end of input
    // and dropped it, a new call opens the terminal again.
    if (!keyboard_.hostAttached()) keyboard_.attachHost(openHostTerminal());
}

bool Machine::findPciDevice(uint16_t vendorId, uint16_t deviceId, uint16_t index, platform::PciAddress& found) {
    return pci_.find(vendorId, deviceId, index, found);
}

bool Machine::readConfigWord(const platform::PciAddress& where, uint8_t offset, uint16_t& value) {
    return pci_.readConfigWord(where, offset, value);
}

void Machine::consoleWrite(std::string_view text) {
    console_.write(text);
    // The console is buffered from construction on, so text may stay unseen until a flush is due.
    flushConsoleWhenDue();
}

platform::CursorPosition Machine::getCursor() { return console_.cursor(); }

void Machine::setCursor(const platform::CursorPosition& position) {
    console_.setCursor(position);
    flushConsoleWhenDue();
}

// Start time plus whole virtual seconds, fractions cut off: 1.9 s after the start adds 1. The
// host's clock plays no part, so a repeated run sees the same dates.
int64_t Machine::calendarTime() { return epochSeconds_ + static_cast<int64_t>(clock_.now() / NS_PER_S); }

std::tm Machine::localTime(int64_t seconds) {
    std::tm result{};
    const std::time_t t = static_cast<std::time_t>(seconds);
    // The simulated PC's local time is UTC, whatever the host's time zone. A time whose year does
    // not fit gives an all-zero result.
    if (::gmtime_r(&t, &result) == nullptr) result = std::tm{};
    return result;
}

// Controller 0 stands for a drive without a controller number in the state file. The answer is
// null when no optical drive has this pair, which loadState() takes as a drive to forget.
OpticalDrive* Machine::drive(int controller, int position) {
    for (const Persisted& p : persisted_)
        if (p.controller == controller && p.position == position) return p.drive;
    return nullptr;
}

// Matches the base address exactly, not a port within the range. The pointer holds only until
// another channel is added.
AtaChannel* Machine::channelAt(uint16_t base) {
    for (AtaChannel& c : channels_)
        if (c.base() == base) return &c;
    return nullptr;
}

}  // namespace veldrune::sim

/*
 * Finds ATAPI devices by driving the task-file ports directly, and reads their model strings.
 * probeController walks the four positions of a row and lets packetDeviceAt select, reset and
 * check each one; those that answer go into the DriveList. readDriveModels works on that list
 * afterwards, using the port and select value stored in each entry.
 */
#include "discovery/drive_probe.h"

#include <string>
#include <string_view>

namespace veldrune::discovery {

namespace {

constexpr uint16_t ERROR_REGISTER = 1;
constexpr uint16_t SIGNATURE_LOW_REGISTER = 4;
constexpr uint16_t SIGNATURE_HIGH_REGISTER = 5;
constexpr uint16_t DEVICE_REGISTER = 6;
constexpr uint16_t STATUS_REGISTER = 7;  // the command register on write

constexpr uint16_t DATA_REGISTER = 0;
constexpr uint8_t DEVICE_RESET = 0x08;
constexpr uint8_t IDENTIFY_PACKET_DEVICE = 0xA1;
constexpr uint8_t STATUS_BSY = 0x80;
constexpr uint8_t STATUS_DRQ = 0x08;
constexpr int IDENTIFY_WORDS = 256;
constexpr int MODEL_FIRST_WORD = 27;
constexpr int MODEL_WORDS = 20;
constexpr int IDENTIFY_WAIT_MS = 500;
constexpr uint8_t STATUS_ERR = 0x01;
constexpr uint8_t STATUS_BSY_DRQ = 0x88;
constexpr uint8_t ERROR_ABRT = 0x04;
constexpr uint8_t ATAPI_SIGNATURE_LOW = 0x14;
constexpr uint8_t ATAPI_SIGNATURE_HIGH = 0xEB;
constexpr int BUSY_READS = 100;
constexpr uint16_t RESET_WAIT_MS = 100;

constexpr std::array<const char*, 4> POSITION_NAMES{"Pri Master", "Pri Slave", "Sec Master", "Sec Slave"};

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// One position, interrupts already off: whether an ATAPI device answers there.
bool packetDeviceAt(platform::Platform& io, uint16_t base, uint8_t select, std::string_view controller) {
    auto reg = [base](uint16_t offset) { return static_cast<uint16_t>(base + offset); };
    auto status = [&] { return io.portReadByte(reg(STATUS_REGISTER)); };

    io.portWriteByte(reg(DEVICE_REGISTER), select);
    status();
    // The register must read back the value just written. A floating bus does not echo it, which
    // ends the probe before any reset is sent.
    if (io.portReadByte(reg(DEVICE_REGISTER)) != select) return false;

    io.portWriteByte(reg(STATUS_REGISTER), DEVICE_RESET);
    io.delayMs(RESET_WAIT_MS);

    // Silicon Image controllers answer an empty port with these status patterns.
    if (contains(controller, "Si3112") && (status() & 0xFE) == 0xFE) return false;
    status();
    status();
    // Bit 7 is masked out, so 0x7F and 0xFF both match; the Si3112 test above masks out bit 0
    // instead and matches 0xFE and 0xFF.
    if (contains(controller, "Si3114") && (status() & 0x7F) == 0x7F) return false;

    status();
    if (status() & STATUS_ERR) return false;
    // A device that is no packet device (a hard disk) aborts DEVICE RESET.
    if (io.portReadByte(reg(ERROR_REGISTER)) & ERROR_ABRT) return false;

    // A device still busy after this many reads is judged by its signature all the same.
    for (int i = 0; i < BUSY_READS; ++i)
        if ((status() & STATUS_BSY_DRQ) == 0) break;

    const uint8_t low = io.portReadByte(reg(SIGNATURE_LOW_REGISTER));
    const uint8_t high = io.portReadByte(reg(SIGNATURE_HIGH_REGISTER));
    return low == ATAPI_SIGNATURE_LOW && high == ATAPI_SIGNATURE_HIGH;
}

// The identify data of the device at the position, interrupts already off;
// empty when it has none to give.
std::string identifyModel(platform::Platform& io, uint16_t base, uint8_t select) {
    auto reg = [base](uint16_t offset) { return static_cast<uint16_t>(base + offset); };
    io.portWriteByte(reg(DEVICE_REGISTER), select);
    io.portWriteByte(reg(STATUS_REGISTER), IDENTIFY_PACKET_DEVICE);
    uint8_t status = io.portReadByte(reg(STATUS_REGISTER));
    for (int waited = 0; (status & STATUS_BSY) != 0 && waited < IDENTIFY_WAIT_MS; ++waited) {
        io.delayMs(1);
        status = io.portReadByte(reg(STATUS_REGISTER));
    }
    // One comparison asks for DRQ set with BSY and ERR clear: 0x58 passes, 0x51 fails with ERR
    // set, and 0x80 after the full wait fails as still busy.
    if ((status & (STATUS_BSY | STATUS_DRQ | STATUS_ERR)) != STATUS_DRQ) return {};
    std::string model;
    // All 256 words are read though only 20 are kept, so that the device's data transfer is
    // finished and DRQ does not stay set.
    for (int word = 0; word < IDENTIFY_WORDS; ++word) {
        const uint16_t value = io.portReadWord(reg(DATA_REGISTER));
        if (word < MODEL_FIRST_WORD || word >= MODEL_FIRST_WORD + MODEL_WORDS) continue;
        // Each word holds two characters, high byte first: 0x4142 adds "AB".
        for (const int c : {value >> 8, value & 0xFF}) model.push_back(c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '?');
    }
    const size_t first = model.find_first_not_of(' ');
    // A model of spaces alone ends here, before npos could reach substr. Otherwise both ends are
    // trimmed: with the first character at 2 and the last at 4, three are kept.
    if (first == std::string::npos) return {};
    return model.substr(first, model.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::string readDriveModel(platform::Platform& io, uint16_t base, uint8_t select) {
    io.disableInterrupts();
    std::string model = identifyModel(io, base, select);
    io.enableInterrupts();
    return model;
}

void readDriveModels(platform::Platform& io, DriveList& drives) {
    for (unsigned i = 0; i < drives.count; ++i) {
        const base::DriveEntry& drive = drives.entries[i];
        drives.models[i] = readDriveModel(io, drive.port, static_cast<uint8_t>(drive.select & 0xFF));
    }
}

void probeController(platform::Platform& io, const ControllerTable& table, int row, DriveList& drives) {
    const ControllerEntry& entry = table[static_cast<size_t>(row)];
    for (unsigned p = 0; p < POSITION_NAMES.size(); ++p) {
        // Bit 1 of p picks the channel and bit 0 the device, in the order of POSITION_NAMES: p = 2
        // is the secondary channel with 0xA0, "Sec Master".
        const uint16_t base = (p & 2u) ? entry.secondaryBase : entry.primaryBase;
        const uint8_t select = (p & 1u) ? 0xB0 : 0xA0;
        if (!usableChannelBase(base)) continue;

        io.disableInterrupts();
        const bool found = packetDeviceAt(io, base, select, entry.name);
        io.enableInterrupts();
        if (!found) continue;

        if (drives.count >= MAX_DRIVES) {
            ++drives.notListed;
            continue;
        }
        base::DriveEntry& drive = drives.entries[drives.count];
        // The row number is stored as the style, so the legacy row gives 0 and the Si3112 row
        // gives 6; chooseDrive pauses when the last drive's value is not 0.
        drive.sataStyle = static_cast<uint8_t>(row);
        drive.port = base;
        drive.select = select;
        drive.name = std::string(entry.name) + " " + POSITION_NAMES[p];
        // ICH6P drives get the same 0 as the legacy row. The names ICH6 and ICH6M do not contain
        // this text and keep their row number.
        if (contains(drive.name, "ICH6P")) drive.sataStyle = 0;
        ++drives.count;
    }
}

}  // namespace veldrune::discovery

// The only file that includes the TOML parser (it compiles slowly).
#include "sim/machine_file.h"

// The parser's internal assertions are for its own development: a few fire on
// malformed input that the parser goes on to report as a parse error. Without
// them every build behaves as a release build does, so bad machine files give
// an error line and never abort.
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <tuple>

namespace veldrune::sim {

namespace {

using Keys = std::initializer_list<std::string_view>;

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

std::string oneLine(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// What a node holds, for "got ..." in messages.
std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return quote(node.as_string()->get());
        case toml::node_type::integer: return std::to_string(node.as_integer()->get());
        case toml::node_type::boolean: return node.as_boolean()->get() ? "true" : "false";
        case toml::node_type::floating_point: return "a floating-point number";
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        default: return "nothing";
    }
}

std::string join(const std::string& prefix, std::string_view key) {
    return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

std::string indexed(std::string_view name, size_t zeroBased) {
    return std::string(name) + "[" + std::to_string(zeroBased + 1) + "]";
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

class Parser {
public:
    Parser(const std::string& label, const std::filesystem::path& baseDir)
        : label_(label), baseDir_(baseDir) {}

    [[noreturn]] void fail(const std::string& where, const std::string& what) const {
        throw MachineFileError(oneLine(label_ + ": " + (where.empty() ? "" : where + ": ") + what));
    }

    void onlyKeys(const toml::table& table, const std::string& prefix, Keys allowed) const {
        for (auto&& [key, node] : table) {
            (void)node;
            if (std::find(allowed.begin(), allowed.end(), key.str()) == allowed.end())
                fail(join(prefix, key.str()), "unknown key");
        }
    }

    std::optional<int64_t> integer(const toml::table& t, std::string_view key, const std::string& prefix,
                                   int64_t lo, int64_t hi) const {
        const toml::node* node = t.get(key);
        if (node == nullptr) return std::nullopt;
        const std::string where = join(prefix, key);
        if (!node->is_integer()) fail(where, "expected an integer, got " + describe(*node));
        const int64_t value = node->as_integer()->get();
        if (value < lo || value > hi)
            fail(where, "expected an integer from " + std::to_string(lo) + " to " + std::to_string(hi) +
                            ", got " + std::to_string(value));
        return value;
    }

    std::optional<uint8_t> byte(const toml::table& t, std::string_view key, const std::string& prefix) const {
        if (auto v = integer(t, key, prefix, 0, 255)) return static_cast<uint8_t>(*v);
        return std::nullopt;
    }

    std::optional<bool> boolean(const toml::table& t, std::string_view key, const std::string& prefix) const {
        const toml::node* node = t.get(key);
        if (node == nullptr) return std::nullopt;
        if (!node->is_boolean()) fail(join(prefix, key), "expected true or false, got " + describe(*node));
        return node->as_boolean()->get();
    }

    std::optional<std::string> string(const toml::table& t, std::string_view key, const std::string& prefix) const {
        const toml::node* node = t.get(key);
        if (node == nullptr) return std::nullopt;
        if (!node->is_string()) fail(join(prefix, key), "expected a string, got " + describe(*node));
        return std::string(node->as_string()->get());
    }

    // One of the given words (compared exactly); returns its index.
    std::optional<size_t> choice(const toml::table& t, std::string_view key, const std::string& prefix,
                                 Keys words) const {
        const toml::node* node = t.get(key);
        if (node == nullptr) return std::nullopt;
        std::string expected;
        size_t i = 0;
        for (std::string_view w : words) {
            if (i > 0) expected += (i + 1 == words.size()) ? " or " : ", ";
            expected += quote(w);
            ++i;
        }
        const std::string where = join(prefix, key);
        if (!node->is_string()) fail(where, "expected " + expected + ", got " + describe(*node));
        const std::string_view value = node->as_string()->get();
        i = 0;
        for (std::string_view w : words) {
            if (w == value) return i;
            ++i;
        }
        fail(where, "expected " + expected + ", got " + describe(*node));
    }

    std::optional<std::filesystem::path> path(const toml::table& t, std::string_view key,
                                              const std::string& prefix) const {
        auto text = string(t, key, prefix);
        if (!text) return std::nullopt;
        if (text->empty() || text->find('\0') != std::string::npos)
            fail(join(prefix, key), "expected a file name, got " + quote(*text));
        std::filesystem::path p(*text);
        return p.is_absolute() ? p : baseDir_ / p;
    }

    // The tables of an array of tables ([[name]]); none when absent.
    std::vector<const toml::table*> tables(const toml::table& t, std::string_view key) const {
        std::vector<const toml::table*> out;
        const toml::node* node = t.get(key);
        if (node == nullptr) return out;
        const toml::array* array = node->as_array();
        if (array == nullptr)
            fail(std::string(key), "expected an array of tables ([[" + std::string(key) + "]]), got " +
                                       describe(*node));
        for (size_t i = 0; i < array->size(); ++i) {
            const toml::table* table = array->get(i)->as_table();
            if (table == nullptr) fail(indexed(key, i), "expected a table, got " + describe(*array->get(i)));
            out.push_back(table);
        }
        return out;
    }

    const toml::table* table(const toml::table& t, std::string_view key, const std::string& prefix) const {
        const toml::node* node = t.get(key);
        if (node == nullptr) return nullptr;
        if (!node->is_table()) fail(join(prefix, key), "expected a table, got " + describe(*node));
        return node->as_table();
    }

    MachineConfig parse(const toml::table& root);

private:
    void parseDrive(const toml::table& t, DriveDescription& desc) const;
    void parseChip(const toml::table& t, const std::string& prefix, ChipModel& chip) const;
    void parsePacket(const toml::table& t, const std::string& prefix, PacketConfig& packet) const;
    void parsePciFields(const toml::table& t, const std::string& where, PciDevice& device) const;
    void parseFaults(const toml::table& t, const std::string& prefix, DriveDescription& desc) const;
    int64_t timesOrAlways(const toml::node& node, const std::string& where) const;
    PciDevice parsePci(const toml::table& t, const std::string& where) const;
    void parseController(const toml::table& t, const std::string& where, MachineConfig& config);
    void parseUsb(const toml::table& t, const std::string& where, MachineConfig& config);
    Placement placement(const toml::table& t, const std::string& where, int position) const;
    void claimPorts(uint16_t first, uint16_t count, const std::string& owner);
    void checkPciAddresses(const std::vector<PciDevice>& devices) const;
    void parseKeyboard(const toml::table& t, MachineConfig& config) const;
    int64_t epoch(const toml::node& node) const;

    const std::string& label_;
    const std::filesystem::path& baseDir_;

    struct ControllerChannels {
        uint16_t primary;
        uint16_t secondary;
        bool primaryNative;
        bool secondaryNative;
    };
    std::vector<ControllerChannels> controllers_;
    struct PortRange {
        uint32_t first;
        uint32_t end;
        std::string owner;
    };
    std::vector<PortRange> ports_;  // I/O ranges of channels and USB controllers
};

constexpr int64_t MAX_TIME_NS = 3'600'000'000'000;  // one hour: beyond any sensible controller time
constexpr int64_t MAX_US = 3'600'000'000;

int64_t Parser::epoch(const toml::node& node) const {
    if (node.is_integer()) {
        const int64_t v = node.as_integer()->get();
        if (v < 0 || v > 253402300799) fail("epoch", "expected seconds from 0 to 253402300799, got " + std::to_string(v));
        return v;
    }
    toml::date date{1970, 1, 1};
    toml::time time{0, 0, 0, 0};
    int64_t offsetMinutes = 0;
    if (node.is_date_time()) {
        const toml::date_time& dt = node.as_date_time()->get();
        date = dt.date;
        time = dt.time;
        if (dt.offset) offsetMinutes = dt.offset->minutes;
    } else if (node.is_date()) {
        date = node.as_date()->get();
    } else {
        fail("epoch", "expected a date-time (2026-01-01T00:00:00Z) or seconds, got " + describe(node));
    }
    if (date.year < 1970) fail("epoch", "expected a date from 1970 on");
    const int64_t days = daysFromCivil(date.year, date.month, date.day);
    return days * 86400 + time.hour * 3600 + time.minute * 60 + time.second - offsetMinutes * 60;
}

void Parser::parseChip(const toml::table& t, const std::string& prefix, ChipModel& chip) const {
    onlyKeys(t, prefix,
             {"name", "kind", "manufacturer", "device", "size", "decoding", "device_at_two", "continuation",
              "id_byte2", "id_byte3", "extra_id_bytes", "protection_query", "boot_blocks_locked",
              "high_boot_block_locked",
              "sector_size", "sector_erase_command", "sector_erase_us", "chip_erase_us", "program_us",
              "page_size", "byte_load_window_us",
              "dead_block"});
    if (auto v = string(t, "name", prefix)) chip.name = *v;
    if (auto v = choice(t, "kind", prefix, {"jedec", "page_write", "serial", "ice"}))
        chip.kind = std::array{ChipKind::Jedec, ChipKind::PageWrite, ChipKind::Serial, ChipKind::Ice}[*v];
    if (auto v = byte(t, "manufacturer", prefix)) chip.manufacturer = *v;
    if (auto v = byte(t, "device", prefix)) chip.device = *v;
    if (auto v = integer(t, "size", prefix, 1, 0x1000000)) chip.size = static_cast<uint32_t>(*v);
    if (auto v = choice(t, "decoding", prefix, {"full", "2aa", "aaa"}))
        chip.decoding = std::array{Decoding::Full, Decoding::Mask2AA, Decoding::MaskAAA}[*v];
    if (auto v = boolean(t, "device_at_two", prefix)) chip.deviceAtTwo = *v;
    if (auto v = boolean(t, "continuation", prefix)) chip.continuation = *v;
    if (auto v = byte(t, "id_byte2", prefix)) chip.idByte2 = *v;
    if (auto v = byte(t, "id_byte3", prefix)) chip.idByte3 = *v;
    if (const toml::node* node = t.get("extra_id_bytes")) {
        const std::string where = join(prefix, "extra_id_bytes");
        const toml::array* pairs = node->as_array();
        if (pairs == nullptr) fail(where, "expected an array of [address, value] pairs, got " + describe(*node));
        chip.extraIdBytes.clear();
        for (size_t i = 0; i < pairs->size(); ++i) {
            const toml::array* pair = pairs->get(i)->as_array();
            const std::string item = where + "[" + std::to_string(i + 1) + "]";
            if (pair == nullptr || pair->size() != 2 || !pair->get(0)->is_integer() || !pair->get(1)->is_integer())
                fail(item, "expected [address, value], got " + describe(*pairs->get(i)));
            const int64_t address = pair->get(0)->as_integer()->get();
            const int64_t value = pair->get(1)->as_integer()->get();
            if (address < 0 || address > 0xFFFFFF) fail(item, "address out of range: " + std::to_string(address));
            if (value < 0 || value > 255) fail(item, "value out of range: " + std::to_string(value));
            chip.extraIdBytes.emplace_back(static_cast<uint32_t>(address), static_cast<uint8_t>(value));
        }
    }
    if (auto v = boolean(t, "protection_query", prefix)) chip.protectionQuery = *v;
    if (auto v = boolean(t, "boot_blocks_locked", prefix)) chip.bootBlocksLocked = *v;
    if (auto v = boolean(t, "high_boot_block_locked", prefix)) chip.highBootBlockLocked = *v;
    if (auto v = integer(t, "sector_size", prefix, 0, 0x1000000)) chip.sectorSize = static_cast<uint32_t>(*v);
    if (auto v = byte(t, "sector_erase_command", prefix)) chip.sectorEraseCommand = *v;
    if (auto v = integer(t, "sector_erase_us", prefix, 0, MAX_US)) chip.sectorEraseUs = static_cast<uint32_t>(*v);
    if (auto v = integer(t, "chip_erase_us", prefix, 0, MAX_US)) chip.chipEraseUs = static_cast<uint32_t>(*v);
    if (auto v = integer(t, "program_us", prefix, 0, MAX_US)) chip.programUs = static_cast<uint32_t>(*v);
    if (auto v = integer(t, "page_size", prefix, 0, 0x10000)) chip.pageSize = static_cast<uint32_t>(*v);
    if (auto v = integer(t, "byte_load_window_us", prefix, 0, MAX_US))
        chip.byteLoadWindowUs = static_cast<uint32_t>(*v);
    if (chip.sectorSize > chip.size)
        fail(join(prefix, "sector_size"), "larger than the chip (" + std::to_string(chip.size) + " bytes)");
    if (auto v = integer(t, "dead_block", prefix, 0, 0xFFFFFF)) {
        const std::string where = join(prefix, "dead_block");
        if (chip.kind != ChipKind::Ice) fail(where, "only a chip of kind \"ice\" models this fault");
        if (*v >= chip.size) fail(where, "beyond the chip (" + std::to_string(chip.size) + " bytes)");
        chip.deadBlock = static_cast<uint32_t>(*v);
    }
}

void Parser::parseDrive(const toml::table& t, DriveDescription& desc) const {
    const std::string& p = desc.where;
    onlyKeys(t, p,
             {"position", "dialect", "dsp_status", "flash_image", "dsp_image", "never_ready", "flash", "chip",
              "flash_seed", "latency_ns", "not_ready_status", "serial_read_ns", "reset_leaves_debug", "dsp_read_only",
              "packet", "controller", "reset_busy_ms", "faults"});
    auto position = integer(t, "position", p, 1, 4);
    if (!position) fail(join(p, "position"), "missing (1 to 4: 1 = 0x1F0 master, 2 = 0x1F0 slave, 3 = 0x170 master, 4 = 0x170 slave)");
    desc.position = static_cast<int>(*position);
    desc.placement = placement(t, p, desc.position);
    if (auto v = integer(t, "reset_busy_ms", p, 0, 3'600'000)) desc.resetBusyMs = static_cast<uint64_t>(*v);
    if (auto v = choice(t, "dialect", p, {"ide", "sata"})) desc.controller.dialect = *v == 0 ? Dialect::Ide : Dialect::Sata;
    if (auto v = byte(t, "dsp_status", p)) desc.controller.dspStatus = *v;
    if (auto v = byte(t, "not_ready_status", p)) desc.controller.notReadyStatus = *v;
    if (auto v = boolean(t, "never_ready", p)) desc.controller.neverReady = *v;
    if (auto v = boolean(t, "reset_leaves_debug", p)) desc.controller.resetLeavesDebug = *v;
    if (auto v = boolean(t, "dsp_read_only", p)) desc.controller.dspReadOnly = *v;
    if (auto v = integer(t, "latency_ns", p, 0, MAX_TIME_NS)) desc.controller.latencyNs = static_cast<uint64_t>(*v);
    if (auto v = integer(t, "serial_read_ns", p, 0, MAX_TIME_NS)) desc.controller.serialReadNs = static_cast<uint64_t>(*v);
    if (auto v = path(t, "flash_image", p)) desc.flashImage = *v;
    if (auto v = path(t, "dsp_image", p)) desc.dspImage = *v;
    if (const toml::node* node = t.get("flash_seed")) {
        if (!node->is_integer()) fail(join(p, "flash_seed"), "expected an integer, got " + describe(*node));
        desc.seeded = true;
        desc.flashSeed = static_cast<uint64_t>(node->as_integer()->get());
    }

    const std::string model = string(t, "flash", p).value_or(DEFAULT_CHIP);
    const ChipModel* found = findChipModel(model);
    if (found == nullptr) fail(join(p, "flash"), "unknown chip model " + quote(model));
    desc.chip = *found;
    if (const toml::table* chip = table(t, "chip", p)) parseChip(*chip, join(p, "chip"), desc.chip);
    if (const toml::table* packet = table(t, "packet", p)) parsePacket(*packet, join(p, "packet"), desc.controller.packet);
    if (const toml::table* faults = table(t, "faults", p)) parseFaults(*faults, join(p, "faults"), desc);
}

// A count of failures: an integer from 1, or "always".
int64_t Parser::timesOrAlways(const toml::node& node, const std::string& where) const {
    if (node.is_string() && node.as_string()->get() == "always") return FlashFaults::ALWAYS;
    if (node.is_integer() && node.as_integer()->get() >= 1) return node.as_integer()->get();
    fail(where, "expected a number of times from 1 or \"always\", got " + describe(node));
}

void Parser::parseFaults(const toml::table& t, const std::string& prefix, DriveDescription& desc) const {
    onlyKeys(t, prefix, {"program_fails", "erase_fails", "busy_forever", "no_drq"});
    FlashFaults& faults = desc.faults;
    if (const toml::node* node = t.get("erase_fails")) faults.eraseFails = timesOrAlways(*node, join(prefix, "erase_fails"));
    if (auto v = boolean(t, "busy_forever", prefix)) faults.busyForever = *v;
    if (auto v = boolean(t, "no_drq", prefix)) desc.controller.noAutoPageDrq = *v;
    const toml::node* node = t.get("program_fails");
    if (node == nullptr) return;
    const std::string where = join(prefix, "program_fails");
    const toml::array* cells = node->as_array();
    if (cells == nullptr)
        fail(where, "expected an array of { address, times } tables, got " + describe(*node));
    for (size_t i = 0; i < cells->size(); ++i) {
        const std::string item = where + "[" + std::to_string(i + 1) + "]";
        const toml::table* entry = cells->get(i)->as_table();
        if (entry == nullptr) fail(item, "expected { address = ..., times = ... }, got " + describe(*cells->get(i)));
        onlyKeys(*entry, item, {"address", "times"});
        auto address = integer(*entry, "address", item, 0, 0xFFFFFF);
        if (!address) fail(join(item, "address"), "missing");
        const toml::node* times = entry->get("times");
        const int64_t count = times == nullptr ? FlashFaults::ALWAYS : timesOrAlways(*times, join(item, "times"));
        faults.programFails.emplace_back(static_cast<uint32_t>(*address), count);
    }
}

void Parser::parsePacket(const toml::table& t, const std::string& prefix, PacketConfig& packet) const {
    onlyKeys(t, prefix,
             {"buffer_commands", "dram_size", "busy_ms", "commit_ms", "burst_gap_us", "error_after", "error_count",
              "error_always", "error_sense", "reset_after", "no_data_phase"});
    constexpr int64_t MAX_MS = 3'600'000;
    constexpr int64_t MAX_COUNT = 1'000'000'000;
    if (auto v = boolean(t, "buffer_commands", prefix)) packet.bufferCommands = *v;
    if (auto v = integer(t, "dram_size", prefix, 0, 0x1000000)) packet.dramSize = static_cast<uint32_t>(*v);
    if (auto v = integer(t, "busy_ms", prefix, 0, MAX_MS)) packet.busyNs = static_cast<uint64_t>(*v) * NS_PER_MS;
    if (auto v = integer(t, "commit_ms", prefix, 0, MAX_MS)) packet.commitNs = static_cast<uint64_t>(*v) * NS_PER_MS;
    if (auto v = integer(t, "burst_gap_us", prefix, 0, MAX_US)) packet.burstGapNs = static_cast<uint64_t>(*v) * NS_PER_US;
    if (auto v = integer(t, "error_after", prefix, 0, MAX_COUNT)) packet.errorAfter = static_cast<uint32_t>(*v);
    if (auto v = integer(t, "error_count", prefix, 0, MAX_COUNT)) packet.errorCount = static_cast<uint32_t>(*v);
    if (auto v = boolean(t, "error_always", prefix)) packet.errorAlways = *v;
    if (auto v = integer(t, "reset_after", prefix, 0, MAX_COUNT)) packet.resetAfter = static_cast<uint32_t>(*v);
    if (auto v = boolean(t, "no_data_phase", prefix)) packet.noDataPhase = *v;
    if (const toml::node* node = t.get("error_sense")) {
        const std::string where = join(prefix, "error_sense");
        const toml::array* values = node->as_array();
        if (values == nullptr || values->size() != 3)
            fail(where, "expected [key, asc, ascq], got " + describe(*node));
        for (size_t i = 0; i < 3; ++i) {
            const toml::node* item = values->get(i);
            const int64_t limit = i == 0 ? 15 : 255;
            if (!item->is_integer() || item->as_integer()->get() < 0 || item->as_integer()->get() > limit)
                fail(where + "[" + std::to_string(i + 1) + "]",
                     "expected an integer from 0 to " + std::to_string(limit) + ", got " + describe(*item));
            packet.errorSense[i] = static_cast<uint8_t>(item->as_integer()->get());
        }
    }
}

// The keys every PCI device has; vendorId may be preset as the default.
void Parser::parsePciFields(const toml::table& t, const std::string& where, PciDevice& device) const {
    auto vendor = integer(t, "vendor", where, 0, 0xFFFF);
    if (!vendor && device.vendorId == 0) fail(join(where, "vendor"), "missing");
    auto id = integer(t, "device", where, 0, 0xFFFF);
    if (!id) fail(join(where, "device"), "missing");
    if (vendor) device.vendorId = static_cast<uint16_t>(*vendor);
    device.deviceId = static_cast<uint16_t>(*id);
    device.address.domain = static_cast<uint16_t>(integer(t, "domain", where, 0, 0xFFFF).value_or(0));
    device.address.bus = static_cast<uint8_t>(integer(t, "bus", where, 0, 255).value_or(0));
    device.address.device = static_cast<uint8_t>(integer(t, "device_number", where, 0, 31).value_or(0));
    device.address.function = static_cast<uint8_t>(integer(t, "function", where, 0, 7).value_or(0));
    if (const toml::table* config = table(t, "config", where)) {
        for (auto&& [key, node] : *config) {
            const std::string name(key.str());
            const std::string item = join(where, "config") + "." + quote(name);
            unsigned offset = 0;
            const char* first = name.data();
            const char* last = name.data() + name.size();
            int base = 10;
            if (name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) {
                first += 2;
                base = 16;
            }
            auto [end, ec] = std::from_chars(first, last, offset, base);
            if (ec != std::errc() || end != last || first == last || offset > 255)
                fail(item, "expected a configuration offset from 0 to 0xff as the key");
            if (!node.is_integer()) fail(item, "expected an integer, got " + describe(node));
            const int64_t value = node.as_integer()->get();
            if (value < 0 || value > 0xFFFF)
                fail(item, "expected an integer from 0 to 65535, got " + std::to_string(value));
            device.config[static_cast<uint8_t>(offset)] = static_cast<uint16_t>(value);
        }
    }
    if (const toml::node* node = t.get("unreadable")) {
        const std::string key = join(where, "unreadable");
        const toml::array* offsets = node->as_array();
        if (offsets == nullptr) fail(key, "expected an array of configuration offsets, got " + describe(*node));
        for (size_t i = 0; i < offsets->size(); ++i) {
            const toml::node* item = offsets->get(i);
            const int64_t offset = item->is_integer() ? item->as_integer()->get() : -1;
            if (offset < 0 || offset > 0xFF)
                fail(key + "[" + std::to_string(i + 1) + "]",
                     "expected a configuration offset from 0 to 0xff, got " + describe(*item));
            device.unreadable.insert(static_cast<uint8_t>(offset));
        }
    }
}

PciDevice Parser::parsePci(const toml::table& t, const std::string& where) const {
    onlyKeys(t, where, {"vendor", "device", "domain", "bus", "device_number", "function", "config", "unreadable"});
    PciDevice device;
    device.where = where;
    parsePciFields(t, where, device);
    return device;
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

void Parser::claimPorts(uint16_t first, uint16_t count, const std::string& owner) {
    const uint32_t end = uint32_t{first} + count;
    for (const PortRange& r : ports_)
        if (first < r.end && r.first < end)
            fail(owner, "ports " + hex(first) + " to " + hex(end - 1) + " overlap those of " + r.owner);
    ports_.push_back(PortRange{first, end, owner});
}

// Two devices at one address would answer each other's configuration reads.
void Parser::checkPciAddresses(const std::vector<PciDevice>& devices) const {
    std::map<std::tuple<uint16_t, uint8_t, uint8_t, uint8_t>, const std::string*> seen;
    for (const PciDevice& d : devices) {
        const auto& a = d.address;
        auto [at, fresh] = seen.emplace(std::tuple{a.domain, a.bus, a.device, a.function}, &d.where);
        if (!fresh) {
            char address[32];
            std::snprintf(address, sizeof address, "%04x:%02x:%02x.%x", a.domain, a.bus, a.device, a.function);
            fail(d.where, std::string("PCI address ") + address + " is already taken by " + *at->second +
                              " (give device_number, bus or function)");
        }
    }
}

// An IDE/SATA controller: a PCI device whose base address registers 0 and 2
// place its two channels (a word without an I/O base: the legacy channel).
void Parser::parseController(const toml::table& t, const std::string& where, MachineConfig& config) {
    onlyKeys(t, where, {"vendor", "device", "domain", "bus", "device_number", "function", "config", "unreadable",
                        "primary", "secondary"});
    PciDevice device;
    device.where = where;
    parsePciFields(t, where, device);
    ControllerChannels channels{LEGACY_PRIMARY, LEGACY_SECONDARY, false, false};
    auto channel = [&](std::string_view key, uint8_t bar, uint16_t& base, bool& native) {
        const auto word = static_cast<uint16_t>(integer(t, key, where, 0, 0xFFFF).value_or(0));
        device.config[bar] = word;
        const auto ioBase = static_cast<uint16_t>(word & 0xFFFE);
        if (ioBase == 0) return;
        if ((ioBase & 0x7) != 0)
            fail(join(where, key), "expected 0 or an I/O base aligned to 8 (bit 0 may be set), got " + hex(word));
        claimPorts(ioBase, 8, join(where, key));
        base = ioBase;
        native = true;
        config.channels[ioBase] = ChannelSettings{};
    };
    channel("primary", 0x10, channels.primary, channels.primaryNative);
    channel("secondary", 0x18, channels.secondary, channels.secondaryNative);
    controllers_.push_back(channels);
    config.pci.push_back(device);
}

void Parser::parseUsb(const toml::table& t, const std::string& where, MachineConfig& config) {
    onlyKeys(t, where, {"vendor", "device", "domain", "bus", "device_number", "function", "config", "unreadable",
                        "io_base", "interrupt_enable"});
    PciDevice device;
    device.where = where;
    device.vendorId = 0x8086;
    parsePciFields(t, where, device);
    auto word = integer(t, "io_base", where, 0, 0xFFFF);
    if (!word) fail(join(where, "io_base"), "missing (the I/O base address register at 0x20, e.g. 0xD001)");
    device.config[0x20] = static_cast<uint16_t>(*word);
    UsbDescription usb;
    usb.ioBase = static_cast<uint16_t>(*word & 0xFFFE);
    if ((usb.ioBase & 0x1F) != 0)
        fail(join(where, "io_base"), "expected an I/O base aligned to 32 (bit 0 may be set), got " +
                                         hex(static_cast<uint32_t>(*word)));
    if (usb.ioBase != 0) claimPorts(usb.ioBase, 0x20, join(where, "io_base"));
    usb.interruptEnable = static_cast<uint16_t>(integer(t, "interrupt_enable", where, 0, 0xFFFF).value_or(0));
    config.usb.push_back(usb);
    config.pci.push_back(device);
}

// Where a drive or disk at position 1..4 sits: on the legacy channels, or on
// the channels of the [[controller]] that its controller key names.
Placement Parser::placement(const toml::table& t, const std::string& where, int position) const {
    Placement at;
    at.slot = positionSlot(position);
    const bool secondary = position >= 3;
    at.channelBase = secondary ? LEGACY_SECONDARY : LEGACY_PRIMARY;
    const toml::node* node = t.get("controller");
    if (node == nullptr) return at;
    const std::string key = join(where, "controller");
    if (controllers_.empty()) fail(key, "there is no [[controller]] to place it on");
    const int n = static_cast<int>(*integer(t, "controller", where, 1, static_cast<int64_t>(controllers_.size())));
    const ControllerChannels& c = controllers_[static_cast<size_t>(n - 1)];
    at.channelBase = secondary ? c.secondary : c.primary;
    if (secondary ? c.secondaryNative : c.primaryNative) at.controller = n;
    return at;
}

void Parser::parseKeyboard(const toml::table& t, MachineConfig& config) const {
    onlyKeys(t, "keyboard", {"keys", "esc_after_ms"});
    if (auto v = integer(t, "esc_after_ms", "keyboard", 0, 1'000'000'000'000)) config.watchdogMs = static_cast<uint64_t>(*v);
    const toml::node* node = t.get("keys");
    if (node == nullptr) return;
    const toml::array* keys = node->as_array();
    if (keys == nullptr) fail("keyboard.keys", "expected an array of { at_ms, key } tables, got " + describe(*node));
    for (size_t i = 0; i < keys->size(); ++i) {
        const std::string where = "keyboard.keys[" + std::to_string(i + 1) + "]";
        const toml::table* entry = keys->get(i)->as_table();
        if (entry == nullptr) fail(where, "expected { at_ms = ..., key = ... }, got " + describe(*keys->get(i)));
        onlyKeys(*entry, where, {"at_ms", "key"});
        auto at = integer(*entry, "at_ms", where, 0, 1'000'000'000'000);
        if (!at) fail(join(where, "at_ms"), "missing");
        const toml::node* key = entry->get("key");
        if (key == nullptr) fail(join(where, "key"), "missing");
        int code = 0;
        if (key->is_string()) {
            const std::string_view text = key->as_string()->get();
            if (text.size() != 1) fail(join(where, "key"), "expected one character or a code from 0 to 255, got " + describe(*key));
            code = static_cast<unsigned char>(text[0]);
        } else {
            code = static_cast<int>(*integer(*entry, "key", where, 0, 255));
        }
        config.keys.emplace_back(static_cast<uint64_t>(*at), code);
    }
}

MachineConfig Parser::parse(const toml::table& root) {
    onlyKeys(root, "", {"port_cost_ns", "epoch", "state_file", "trace_limit", "drive", "disk", "channel", "pci",
                        "controller", "usb", "keyboard", "power_cut"});
    MachineConfig config;
    config.label = label_;
    config.baseDir = baseDir_;
    // Every port access takes some time: at 0 the clock would stand still in a
    // status wait, and the Esc watchdog that ends it would never come.
    if (auto v = integer(root, "port_cost_ns", "", 1, 1'000'000'000)) config.portCostNs = static_cast<uint64_t>(*v);
    if (const toml::node* node = root.get("epoch")) config.epochSeconds = epoch(*node);
    // The accesses kept in memory take 16 bytes each: at most 1.6 GB.
    if (auto v = integer(root, "trace_limit", "", 0, 100'000'000)) config.traceLimit = static_cast<size_t>(*v);
    if (auto v = path(root, "state_file", "")) {
        config.stateFile = *v;
    } else {
        config.stateFile = baseDir_ / (std::filesystem::path(label_).filename().string() + ".state");
    }

    claimPorts(LEGACY_PRIMARY, 8, "the legacy channel 0x1F0");
    claimPorts(LEGACY_SECONDARY, 8, "the legacy channel 0x170");
    const auto controllers = tables(root, "controller");
    for (size_t i = 0; i < controllers.size(); ++i) parseController(*controllers[i], indexed("controller", i), config);
    const auto usb = tables(root, "usb");
    for (size_t i = 0; i < usb.size(); ++i) parseUsb(*usb[i], indexed("usb", i), config);

    std::map<std::pair<uint16_t, int>, std::string> taken;  // what sits where, for messages
    auto claim = [&](int position, const Placement& at, const std::string& where) {
        std::string& holder = taken[{at.channelBase, at.slot}];
        if (!holder.empty()) {
            std::string what = "position " + std::to_string(position);
            if (at.controller != 0) what += " of controller[" + std::to_string(at.controller) + "]";
            fail(join(where, "position"), what + " is already taken by " + holder);
        }
        holder = where;
    };

    const auto drives = tables(root, "drive");
    for (size_t i = 0; i < drives.size(); ++i) {
        DriveDescription desc;
        desc.where = indexed("drive", i);
        parseDrive(*drives[i], desc);
        claim(desc.position, desc.placement, desc.where);
        config.drives.push_back(std::move(desc));
    }
    const auto disks = tables(root, "disk");
    for (size_t i = 0; i < disks.size(); ++i) {
        const std::string where = indexed("disk", i);
        onlyKeys(*disks[i], where, {"position", "controller"});
        auto position = integer(*disks[i], "position", where, 1, 4);
        if (!position) fail(join(where, "position"), "missing (1 to 4)");
        DiskDescription disk{where, placement(*disks[i], where, static_cast<int>(*position))};
        claim(static_cast<int>(*position), disk.placement, where);
        config.disks.push_back(disk);
    }
    const auto channels = tables(root, "channel");
    std::map<uint16_t, bool> channelSeen;
    for (size_t i = 0; i < channels.size(); ++i) {
        const std::string where = indexed("channel", i);
        onlyKeys(*channels[i], where, {"base", "floating", "shadow"});
        auto base = integer(*channels[i], "base", where, 0, 0xFFFF);
        if (!base) fail(join(where, "base"), "missing (0x1F0, 0x170 or a controller's channel base)");
        auto found = config.channels.find(static_cast<uint16_t>(*base & 0xFFFE));
        if (found == config.channels.end())
            fail(join(where, "base"), "expected 0x1F0, 0x170 or a channel base of a [[controller]], got " +
                                          hex(static_cast<uint32_t>(*base)));
        if (channelSeen[found->first]) fail(join(where, "base"), "this channel is already described");
        channelSeen[found->first] = true;
        if (auto v = byte(*channels[i], "floating", where)) found->second.floating = *v;
        if (auto v = boolean(*channels[i], "shadow", where)) found->second.shadow = *v;
    }
    const auto pci = tables(root, "pci");
    for (size_t i = 0; i < pci.size(); ++i) config.pci.push_back(parsePci(*pci[i], indexed("pci", i)));
    checkPciAddresses(config.pci);
    if (const toml::table* keyboard = table(root, "keyboard", "")) parseKeyboard(*keyboard, config);
    if (const toml::table* cut = table(root, "power_cut", "")) {
        onlyKeys(*cut, "power_cut", {"at_access", "at_us"});
        if (auto v = integer(*cut, "at_access", "power_cut", 1, 1'000'000'000'000)) config.cutAtAccess = static_cast<uint64_t>(*v);
        if (auto v = integer(*cut, "at_us", "power_cut", 1, 1'000'000'000'000)) config.cutAtNs = static_cast<uint64_t>(*v) * 1000;
    }
    return config;
}

using Position = std::pair<size_t, size_t>;  // line, column (from 1)

constexpr const char* MISPLACED_NON_ASCII = "a character beyond ASCII outside a one-line string or a comment";

// The byte at a line and column (counted in bytes), or 0 when there is none.
unsigned char byteAt(std::string_view text, Position at) {
    size_t line = 1;
    size_t i = 0;
    while (line < at.first && i < text.size())
        if (text[i++] == '\n') ++line;
    i += at.second - 1;
    return i < text.size() && line == at.first ? static_cast<unsigned char>(text[i]) : 0;
}

// Parses the text; original, when given, is the text before its bytes beyond
// ASCII were made letters: a fault at such a letter is said as such.
toml::table parseToml(std::string_view text, const std::string& label, std::string_view original = {}) {
    try {
        return toml::parse(text, label);
    } catch (const toml::parse_error& error) {
        const auto& where = error.source().begin;
        const bool substituted = !original.empty() && byteAt(original, {where.line, where.column}) >= 0x80;
        throw MachineFileError(oneLine(label + ": line " + std::to_string(where.line) + ", column " +
                                       std::to_string(where.column) + ": " +
                                       (substituted ? MISPLACED_NON_ASCII : std::string(error.description()))));
    }
}

void collectStrings(const toml::node& node, std::vector<std::pair<Position, Position>>& regions) {
    if (const toml::table* table = node.as_table()) {
        for (auto&& [key, value] : *table) collectStrings(value, regions);
    } else if (const toml::array* array = node.as_array()) {
        for (const toml::node& value : *array) collectStrings(value, regions);
    } else if (node.is_string()) {
        const toml::source_region& r = node.source();
        regions.push_back({{r.begin.line, r.begin.column}, {r.end.line, r.end.column}});
    }
}

// The parser's whitespace tables are wrong for some characters beyond ASCII
// (U+00A1 to U+0499 among them): where it asks whether such a character is
// whitespace (after a value, in a bad number, in a multi-line string), it
// reaches a point its authors held unreachable. TOML allows such characters
// only in strings and comments, and a machine file needs them only in
// one-line string values (file names). So the text is first parsed with each
// such byte made an ASCII letter, which the parser handles soundly; the bytes
// must then all lie inside one-line string values or comments of that parse,
// where the parser only copies them, before it sees the real text. Returns
// the place of the first byte that does not, or nothing.
std::optional<Position> misplacedNonAscii(std::string_view text, const std::string& label) {
    std::string ascii(text);
    bool any = false;
    for (char& c : ascii) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            c = 'x';
            any = true;
        }
    }
    if (!any) return std::nullopt;
    std::vector<std::pair<Position, Position>> strings;
    collectStrings(parseToml(ascii, label, text), strings);
    auto inString = [&](Position at, bool oneLineOnly) {
        for (const auto& [begin, end] : strings)
            if (begin < at && at < end && (!oneLineOnly || begin.first == end.first)) return true;
        return false;
    };
    size_t lineStart = 0;
    Position at{1, 1};
    for (size_t i = 0; i < text.size(); ++i, ++at.second) {
        if (text[i] == '\n') {
            ++at.first;
            at.second = 0;
            lineStart = i + 1;
            continue;
        }
        if (static_cast<unsigned char>(text[i]) < 0x80) continue;
        if (inString(at, true)) continue;
        if (inString(at, false)) return at;  // in a multi-line string
        bool comment = false;
        for (size_t k = lineStart; k < i && !comment; ++k)
            comment = ascii[k] == '#' && !inString(Position{at.first, k - lineStart + 1}, false);
        if (!comment) return at;
    }
    return std::nullopt;
}

}  // namespace

MachineConfig parseMachineFile(std::string_view text, const std::filesystem::path& baseDir,
                               const std::string& label) {
    if (auto at = misplacedNonAscii(text, label))
        throw MachineFileError(oneLine(label + ": line " + std::to_string(at->first) + ", column " +
                                       std::to_string(at->second) + ": " + MISPLACED_NON_ASCII));
    const toml::table root = parseToml(text, label);
    Parser parser(label, baseDir);
    return parser.parse(root);
}

}  // namespace veldrune::sim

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
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <set>
#include <tuple>

namespace veldrune::sim {

namespace {

// Puts text in double quotes for a message. A quote or backslash gets a backslash before it, and a
// control byte becomes \x and two hex digits, so a, tab, b gives "a\x09b". Bytes from 0x80 up pass
// unchanged, which keeps UTF-8 file names readable. The result holds no control bytes, so a later
// oneLine() leaves it as it is.
std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // The cast matters where char is signed: a byte such as 0xC3 would be negative there, pass
        // the test below 0x20 and be escaped as a control byte.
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

// Keeps a message on one line by writing control bytes as \x and two hex digits: a newline becomes
// \x0a. Backslashes are not doubled, unlike in quote(), so the result cannot be turned back into
// the original text. It stands outside the unnamed namespace so that other source files can link
// to it.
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
    // Strings, integers and booleans are shown by value, since the value is often what is wrong.
    // The other kinds are only named, so a wrong element count in an array also reads "got an
    // array".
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

// Builds the dotted path used in messages and key lists: "drive[1]" and "chip" give
// "drive[1].chip". The root table has an empty prefix, which must not leave a leading dot.
std::string join(const std::string& prefix, std::string_view key) {
    return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

// Index 0 of "drive" becomes "drive[1]". Messages count from 1, as the controller key of a drive
// or disk does, so controller = 2 means the table reported as controller[2].
std::string indexed(std::string_view name, size_t zeroBased) {
    return std::string(name) + "[" + std::to_string(zeroBased + 1) + "]";
}

// Counts days from 1970-01-01 in the Gregorian calendar. Years are taken to start in March, so
// that a leap day is the last day of its year. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy
// 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Integer division rounds toward zero, so a negative year is first lowered by 399 to get the
    // 400-year era below it. That keeps yoe within 0 to 399 and its cast to unsigned valid.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // With March as month 0, (153 * month + 2) / 5 gives the days before a month: 0 for March, 31
    // for April, 61 for May. January and February become months 10 and 11 of the year before.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Digits are upper case without padding, so 0x1F0 prints as "0x1F0". The longest result,
// "0xFFFFFFFF", takes 11 bytes with its terminator and fits the buffer.
std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Both passes build their lines here, as label, place and reason: "pc.toml: drive[1].position:
// missing". An empty place is left out. The whole line goes through oneLine() because the label
// and an unknown key's name come in raw and may hold control characters.
std::string faultLine(const std::string& label, const std::string& where, const std::string& what) {
    return oneLine(label + ": " + (where.empty() ? "" : where + ": ") + what);
}

// Shared by Reader::integer() and Checker::place(), so that a value out of range reads the same
// whichever pass finds it. Both ends are part of the range.
std::string rangeFault(int64_t lo, int64_t hi, int64_t value) {
    return "expected an integer from " + std::to_string(lo) + " to " + std::to_string(hi) + ", got " +
           std::to_string(value);
}

constexpr int64_t MAX_TIME_NS = 3'600'000'000'000;  // one hour: beyond any sensible controller time
// One hour in microseconds. At 3,600,000,000 it is above the largest signed 32-bit value but still
// below 2^32, so a field that takes it must be an unsigned 32-bit integer or wider.
constexpr int64_t MAX_US = 3'600'000'000;
constexpr int64_t MAX_MS = 3'600'000;
constexpr int64_t MAX_COUNT = 1'000'000'000;
// Bounds key times in milliseconds, access numbers and the power cut's microseconds. The last are
// multiplied by 1000, which gives at most 10^15 and stays well inside 64 bits.
constexpr int64_t MAX_TIMES = 1'000'000'000'000;

// The file is read in two passes. The first takes each table's keys from its
// list below, in the list's order, and reads each value on its own (type,
// range, form); a key that is not in the list is refused. The second resolves
// and checks what involves several tables or keys: I/O ports, positions,
// controllers named by drives and disks, channels, PCI addresses, a chip's
// sector size and dead block against its size.
//
// The first pass counts its steps (tables and keys). A fact that the second
// pass checks keeps the step at which it was complete, and a fault of the
// first pass the step at which it was found: the second pass checks only the
// facts complete before that fault, in the order of the first pass, so the
// line reported is always that of the fault met first in reading order.
using Step = uint64_t;
// Serves as the mark of a fact not read and as the checker's limit when the first pass had no
// fault. Since due() compares with a strict less-than, an unset mark is not due even under that
// limit.
constexpr Step NEVER = std::numeric_limits<Step>::max();

// The line is complete when stored. The step is kept beside it because readMachine() must know
// which facts were read before the fault.
struct ReadFault {
    std::string line;
    Step at;
};

using KeyList = std::vector<std::pair<std::string, std::string>>;  // (section, key)

// Declared ahead because Key names Reader in the type of its read function, while
// Reader::readTable() in turn needs Key to be complete.
class Reader;

// One key of a table: its name, how its value is read and where it goes.
template <class T>
struct Key {
    // A view, not a copy: the text must outlive the key list. The lists are static and their names
    // are string literals, which meets that.
    std::string_view name;
    // Called when the key is present. It reports a bad value through the Reader and otherwise
    // stores it in the target. For an absent key it is not called, so the target keeps the default
    // it was created with.
    std::function<void(Reader&, const toml::node&, const std::string& where, T&)> read;
    // Receives the target as filled so far, so the answer may depend on keys earlier in the list
    // or on what was preset when the item was added. Empty means the key is optional.
    std::function<bool(const T&)> required;  // when it holds, a missing key is a fault
    std::string missing;                     // what follows "missing" then
    // A table or an array of tables: adds its own keys under the given section.
    std::function<void(const std::string& section, KeyList&)> nested;
    Step T::*mark = nullptr;  // set to the step at which this key was read (given or not)
};

// The order of the entries is the reading order. It decides which of two faults is reported and
// which values can build on others: flash must come before chip, which changes fields of the named
// model.
template <class T>
using Keys = std::vector<Key<T>>;

// Walks the lists depth first and writes each key before its own nested keys: ("", "drive"), then
// ("drive", "position") and so on, then ("drive", "chip") followed by ("drive.chip", "name").
// Array sections appear without an index, as no file is being read here.
template <class T>
void listKeys(const Keys<T>& keys, const std::string& section, KeyList& out) {
    for (const Key<T>& key : keys) {
        out.emplace_back(section, std::string(key.name));
        if (key.nested) key.nested(join(section, key.name), out);
    }
}

// Every reading function that finds a fault records it with fail() and
// returns nothing (std::nullopt, nullptr or false); its caller returns at once,
// so that nothing is read or written after the first fault.
class Reader {
public:
    // Label and baseDir are kept as references, so both must outlive the Reader; a temporary
    // passed here would dangle once the constructor's full expression ends.
    Reader(const std::string& label, const std::filesystem::path& baseDir) : label_(label), baseDir_(baseDir) {}

    // Records the fault (the first one only: reading stops there).
    void fail(const std::string& where, const std::string& what) {
        // The step stored is that of the key being read. Its mark is set only after a successful
        // read, so the second pass treats the key that failed as unread.
        if (!fault_) fault_ = ReadFault{faultLine(label_, where, what), step_};
    }
    // The same, for a reading function that returns an optional value.
    std::nullopt_t refuse(const std::string& where, const std::string& what) {
        // std::nullopt_t converts to an empty optional of whatever type, so one helper serves
        // readers with different results and lets them report and return in one statement.
        fail(where, what);
        return std::nullopt;
    }
    bool failed() const { return fault_.has_value(); }
    const std::optional<ReadFault>& fault() const { return fault_; }
    Step step() const { return step_; }

    // Reads one table into target by its key list. Unknown keys are looked for first, then the
    // listed keys are read in list order, whatever their order in the file. Nested tables come
    // back here through key.read, so step_ keeps rising through the whole machine file.
    template <class T>
    void readTable(const toml::table& table, const std::string& where, const Keys<T>& keys, T& target) {
        if (failed()) return;
        // The table takes a step of its own before its keys. An unknown key is reported at this
        // step, so facts completed in earlier tables still get checked, and none from this one do.
        ++step_;
        // A misspelt key is refused before any value of this table is read. Otherwise its setting
        // would silently keep the default, or a required key would be called missing when it was
        // only misspelt.
        for (auto&& entry : table) {
            const std::string_view name = entry.first.str();
            const auto known = [&](const Key<T>& key) { return key.name == name; };
            if (std::none_of(keys.begin(), keys.end(), known)) return fail(join(where, name), "unknown key");
        }
        for (const Key<T>& key : keys) {
            // Absent keys count too, so each listed key has a step of its own and a mark can tell
            // that a key was reached and not given.
            ++step_;
            const std::string at = join(where, key.name);
            if (const toml::node* node = table.get(key.name)) {
                key.read(*this, *node, at, target);
                // Returning before the mark is set leaves it at NEVER, so no check in the second
                // pass relies on a value that failed to read.
                if (failed()) return;
            } else if (key.required && key.required(target)) {
                return fail(at, key.missing.empty() ? "missing" : "missing " + key.missing);
            }
            // Set for an absent key as well, since absence is a fact to check: a drive without a
            // controller key must still be placed on a legacy channel. For a key with nested
            // tables, step_ has by now passed the nested keys, so the mark stands for the end of
            // the section.
            if (key.mark != nullptr) target.*key.mark = step_;
        }
    }

    // Both bounds are allowed values. The TOML type is checked first, so 5.0 and "5" are refused
    // instead of being converted.
    std::optional<int64_t> integer(const toml::node& node, const std::string& where, int64_t lo, int64_t hi) {
        if (!node.is_integer()) return refuse(where, "expected an integer, got " + describe(node));
        const int64_t value = node.as_integer()->get();
        if (value < lo || value > hi) return refuse(where, rangeFault(lo, hi, value));
        return value;
    }

    std::optional<bool> boolean(const toml::node& node, const std::string& where) {
        if (!node.is_boolean()) return refuse(where, "expected true or false, got " + describe(node));
        return node.as_boolean()->get();
    }

    std::optional<std::string> string(const toml::node& node, const std::string& where) {
        if (!node.is_string()) return refuse(where, "expected a string, got " + describe(node));
        return std::string(node.as_string()->get());
    }

    // One of the given words (compared exactly); returns its index.
    std::optional<size_t> choice(const toml::node& node, const std::string& where,
                                 const std::vector<std::string_view>& words) {
        // The list of words is built for the message: "full", "2aa" and "aaa" read as "full",
        // "2aa" or "aaa". A string that matches none and a value of another type end in the same
        // fault.
        std::string expected;
        for (size_t i = 0; i < words.size(); ++i) {
            if (i > 0) expected += (i + 1 == words.size()) ? " or " : ", ";
            expected += quote(words[i]);
        }
        if (node.is_string()) {
            const auto found = std::find(words.begin(), words.end(), node.as_string()->get());
            // The caller turns this index into its own value, so the order of the words is part of
            // the contract with the enum or array used there.
            if (found != words.end()) return static_cast<size_t>(found - words.begin());
        }
        fail(where, "expected " + expected + ", got " + describe(node));
        return std::nullopt;
    }

    std::optional<std::filesystem::path> path(const toml::node& node, const std::string& where) {
        const std::optional<std::string> text = string(node, where);
        if (!text) return std::nullopt;
        // TOML can put a NUL in a string through an escape. System calls end a name at the NUL, so
        // a different file from the one written would be opened.
        if (text->empty() || text->find('\0') != std::string::npos)
            return refuse(where, "expected a file name, got " + quote(*text));
        std::filesystem::path p(*text);
        // Relative names start at baseDir, not at the process's working directory, so a machine
        // file works from wherever the program is run. Whether the file exists is not looked at
        // here.
        return p.is_absolute() ? p : baseDir_ / p;
    }

    // The pointer returned refers into the parsed document and owns nothing. It stays valid as
    // long as the document does, which readMachine() holds by reference for both passes.
    const toml::table* table(const toml::node& node, const std::string& where,
                             const std::string& expected = "a table") {
        if (!node.is_table()) {
            fail(where, "expected " + expected + ", got " + describe(node));
            return nullptr;
        }
        return node.as_table();
    }

    // The items of an array with their names in messages (counted from 1);
    // count, when given, is the number it must have.
    using Items = std::vector<std::pair<const toml::node*, std::string>>;
    std::optional<Items> items(const toml::node& node, const std::string& where, const std::string& expected,
                               std::optional<size_t> count = {}) {
        const toml::array* array = node.as_array();
        // A count that is off is reported like a wrong type, with the expected form: two numbers
        // for error_sense give "expected [key, asc, ascq], got an array".
        if (array == nullptr || (count && array->size() != *count))
            return refuse(where, "expected " + expected + ", got " + describe(node));
        Items out;
        for (size_t i = 0; i < array->size(); ++i) out.emplace_back(array->get(i), indexed(where, i));
        return out;
    }

private:
    const std::string& label_;
    const std::filesystem::path& baseDir_;
    // Goes up by one for each table entered and each listed key reached and never goes down, so
    // comparing two steps tells which came first in reading order.
    Step step_ = 0;
    std::optional<ReadFault> fault_;
};

// The ways a key's value is read.
template <class T>
struct Rows {
    // The base of the other builders here: it makes an optional key with no mark, no nested keys
    // and no text for a missing one. required(), marked() and the two table builders add those
    // afterwards.
    static Key<T> custom(std::string_view name,
                         std::function<void(Reader&, const toml::node&, const std::string&, T&)> read) {
        return Key<T>{name, std::move(read), {}, {}, {}, nullptr};
    }
    // The lambda copies the bounds and the setter, since the key outlives this call. The setter
    // runs only for a value within the bounds, so setters can narrow the number without a check as
    // long as the bounds fit the field.
    static Key<T> integer(std::string_view name, int64_t lo, int64_t hi, std::function<void(T&, int64_t)> set) {
        return custom(
            name, [=](Reader& r, const toml::node& n, const std::string& w, T& t) {
                if (const auto v = r.integer(n, w, lo, hi)) set(t, *v);
            });
    }
    static Key<T> byte(std::string_view name, std::function<void(T&, int64_t)> set) {
        // The setter still gets an int64_t, but from 0 to 255, so storing it in a uint8_t loses
        // nothing.
        return integer(name, 0, 255, std::move(set));
    }
    static Key<T> flag(std::string_view name, std::function<void(T&, bool)> set) {
        return custom(name,
                      [=](Reader& r, const toml::node& n, const std::string& w, T& t) {
                          if (const auto v = r.boolean(n, w)) set(t, *v);
                      });
    }
    static Key<T> text(std::string_view name, std::function<void(T&, std::string)> set) {
        return custom(name,
                      [=](Reader& r, const toml::node& n, const std::string& w, T& t) {
                          if (auto v = r.string(n, w)) set(t, std::move(*v));
                      });
    }
    static Key<T> file(std::string_view name, std::function<void(T&, std::filesystem::path)> set) {
        return custom(name, [=](Reader& r, const toml::node& n, const std::string& w, T& t) {
            if (auto v = r.path(n, w)) set(t, std::move(*v));
        });
    }
    // The setter gets the position of the word in the list, not the word. Adding or moving a word
    // means changing the setter's mapping with it.
    static Key<T> oneOf(std::string_view name, std::vector<std::string_view> words,
                        std::function<void(T&, size_t)> set) {
        return custom(
            name, [=](Reader& r, const toml::node& n, const std::string& w, T& t) {
                if (const auto v = r.choice(n, w, words)) set(t, *v);
            });
    }
    // A table whose keys go to the same target.
    static Key<T> table(std::string_view name, const Keys<T>& (*keys)()) {
        // The nested keys write to the same target as the outer ones, so chip, packet and faults
        // all fill one DriveEntry. The list is passed as a function and fetched when needed, which
        // lets its static be built on first use.
        Key<T> key = custom(name, [keys](Reader& r, const toml::node& n, const std::string& w, T& t) {
            if (const toml::table* table = r.table(n, w)) r.readTable(*table, w, keys(), t);
        });
        key.nested = [keys](const std::string& section, KeyList& out) { listKeys(keys(), section, out); };
        return key;
    }
    // An array of tables, each read into an item that add makes; done, when
    // given, is set to the step at which the item was read whole. With
    // wholeFirst every item must be a table before any of them is read.
    template <class U>
    static Key<T> tables(std::string_view name, std::string arrayText, std::string itemText, bool wholeFirst,
                         const Keys<U>& (*keys)(), std::function<U&(T&, const std::string&)> add,
                         Step U::*done = nullptr) {
        // The captures are copied because the key list keeps this function for later. Each item is
        // added to its container before it is read, so an item whose reading fails stays there
        // with later marks at NEVER, and the second pass can still check its earlier facts.
        Key<T> key = custom(name, [=](Reader& r, const toml::node& n, const std::string& w, T& t) {
            const auto items = r.items(n, w, arrayText);
            if (!items) return;
            // Without this pass over the items, a fault inside the first table would be reported
            // ahead of a second item that is not a table at all. The sections of the file use it;
            // program_fails and the scripted keys do not.
            if (wholeFirst)
                for (const auto& [item, where] : *items)
                    if (r.table(*item, where, itemText) == nullptr) return;
            for (const auto& [item, where] : *items) {
                const toml::table* table = r.table(*item, where, itemText);
                if (table == nullptr) return;
                // The reference comes from emplace_back, so it is good only until the container
                // grows again. That holds because the item is read whole before the next one is
                // added.
                U& target = add(t, where);
                r.readTable(*table, where, keys(), target);
                if (r.failed()) return;
                // Reached only when the item had no fault. The step is that of its last key, lower
                // than any step of the next item.
                if (done != nullptr) target.*done = r.step();
            }
        });
        key.nested = [keys](const std::string& section, KeyList& out) { listKeys(keys(), section, out); };
        return key;
    }
};

// Returns the key with a condition that always holds. The text passed in follows "missing" in the
// message and can say which values are expected.
template <class T>
Key<T> required(Key<T> key, std::string missing = "") {
    key.required = [](const T&) { return true; };
    key.missing = std::move(missing);
    return key;
}

// Attaches the field that readTable() sets once the key has been handled. Facts whose mark stays
// NEVER are skipped by the checker.
template <class T>
Key<T> marked(Key<T> key, Step T::*mark) {
    key.mark = mark;
    return key;
}

// --- what the first pass reads into ---

// The controller key of a drive or disk, checked against the controllers in the second pass.
struct ControllerReference {
    // Separates an absent key, which means the legacy channels, from one with a value of the wrong
    // type, where number is empty too but the checker must report it.
    bool given = false;
    std::optional<int64_t> number;  // when it is an integer
    // The value as it appears in a message, made while the node is at hand, since the second pass
    // works from these entries and not from the document.
    std::string described;
};

// Where a drive or disk asks to sit.
struct Seat {
    std::string where;
    int position = 0;
    ControllerReference controller;
    // Filled by Checker::place() from position and controller. claimPosition() and assemble() use
    // it, so place() must have run first.
    Placement placement;  // resolved by the second pass
};

struct DriveEntry {
    Seat seat;
    DriveDescription desc;
    // Set only when the file gives dead_block, so that 0, a valid address, can be told from no
    // dead block given. The value also goes into the chip description.
    std::optional<int64_t> deadBlock;
    Step controllerAt = NEVER;
    // The mark sits on byte_load_window_us, which follows size and sector_size in the chip's list.
    // A fault in a chip key up to that one therefore skips the comparison of the two sizes.
    Step sectorSizeAt = NEVER;  // the chip's size and sector size are read
    Step deadBlockAt = NEVER;
    // Set after the last key of the drive. Its position is claimed only then, so a fault inside
    // the drive is reported ahead of a clash with a drive or disk before it.
    Step readAt = NEVER;
};

struct DiskEntry {
    Seat seat;
    Step controllerAt = NEVER;
    Step readAt = NEVER;
};

struct ControllerEntry {
    PciDevice device;
    // Kept as written, bit 0 included, because assemble() puts the word into configuration space.
    // Checker::ioBase() gives the port without that bit. 0 stands for the legacy channel.
    uint16_t primary = 0;  // base address registers 0 and 2
    uint16_t secondary = 0;
    Step primaryAt = NEVER;
    Step secondaryAt = NEVER;
};

struct UsbEntry {
    PciDevice device;
    // The word as written, bit 0 included, while usb.ioBase has that bit cleared: 0xD001 here goes
    // with the base 0xD000.
    uint16_t word = 0;  // the configuration word at 0x20
    UsbDescription usb;
    Step ioBaseAt = NEVER;
};

struct PciEntry {
    PciDevice device;
};

struct ChannelEntry {
    std::string where;
    // Kept unmasked so that a fault can show the number as written; the checker and assemble()
    // clear bit 0 where they use it.
    int64_t base = 0;
    // Empty means that the file did not give the key, and the default in ChannelSettings then
    // stays. The same holds for shadow.
    std::optional<uint8_t> floating;
    std::optional<bool> shadow;
    Step baseAt = NEVER;
};

// Collects the result of the first pass. Settings that stand alone go straight into config, while
// items that need checks against each other wait in the vectors until assemble() moves them over.
struct Reading {
    MachineConfig config;
    std::vector<ControllerEntry> controllers;
    std::vector<UsbEntry> usb;
    std::vector<DriveEntry> drives;
    std::vector<DiskEntry> disks;
    std::vector<ChannelEntry> channels;
    std::vector<PciEntry> pci;
    // Marks the end of the last [[pci]] table. Controllers and USB entries are read before it, so
    // at this step the addresses of all three kinds are complete.
    Step pciAt = NEVER;
};

using KeyPress = std::pair<uint64_t, int>;       // (at_ms, key code)
using CellFault = std::pair<uint32_t, int64_t>;  // (address, times)

// --- values of their own form ---

// A count of failures: an integer from 1, or "always".
std::optional<int64_t> timesOrAlways(Reader& r, const toml::node& node, const std::string& where) {
    // The word is compared exactly, so "Always" is refused, as are 0, negative numbers and
    // floating-point values. Numbers have no upper limit here.
    if (node.is_string() && node.as_string()->get() == "always") return FlashFaults::ALWAYS;
    if (node.is_integer() && node.as_integer()->get() >= 1) return node.as_integer()->get();
    r.fail(where, "expected a number of times from 1 or \"always\", got " + describe(node));
    return std::nullopt;
}

std::optional<int64_t> epoch(Reader& r, const toml::node& node, const std::string& where) {
    if (node.is_integer()) {
        const int64_t v = node.as_integer()->get();
        if (v < 0 || v > 253402300799)
            return r.refuse(where, "expected seconds from 0 to 253402300799, got " + std::to_string(v));
        return v;
    }
    // Starting values for a plain date, which then means midnight UTC.
    toml::date date{1970, 1, 1};
    toml::time time{0, 0, 0, 0};
    int64_t offsetMinutes = 0;
    if (node.is_date_time()) {
        const toml::date_time& dt = node.as_date_time()->get();
        date = dt.date;
        time = dt.time;
        // A date-time without an offset leaves this at 0 and is taken as UTC.
        if (dt.offset) offsetMinutes = dt.offset->minutes;
    } else if (node.is_date()) {
        date = node.as_date()->get();
    } else {
        return r.refuse(where, "expected a date-time (2026-01-01T00:00:00Z) or seconds, got " + describe(node));
    }
    if (date.year < 1970) return r.refuse(where, "expected a date from 1970 on");
    const int64_t days = daysFromCivil(date.year, date.month, date.day);
    // The offset is subtracted to reach UTC: 1970-01-02T01:00:00+01:00 gives 86400 + 3600 - 60 *
    // 60, which is 86400. Fractions of a second are dropped.
    return days * 86400 + time.hour * 3600 + time.minute * 60 + time.second - offsetMinutes * 60;
}

// Configuration words by offset: keys "0x10" or "16".
void readConfigWords(Reader& r, const toml::node& node, const std::string& where, PciDevice& device) {
    const toml::table* table = r.table(node, where);
    if (table == nullptr) return;
    for (auto&& [key, value] : *table) {
        const std::string name(key.str());
        // The key is quoted in the path because it is free text from the file; it reads like
        // controller[1].config."0x10".
        const std::string item = where + "." + quote(name);
        unsigned offset = 0;
        const char* first = name.data();
        const char* last = name.data() + name.size();
        int base = 10;
        // The prefix is skipped by hand because std::from_chars does not accept one. A bare "0x"
        // is too short for this branch and then fails as a decimal number. A leading zero means
        // nothing special: "010" is offset 10.
        if (name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) {
            first += 2;
            base = 16;
        }
        auto [end, ec] = std::from_chars(first, last, offset, base);
        // The end is compared as well because from_chars stops quietly at the first character it
        // cannot use, so "16k" would pass as 16. An empty key, a sign and a number too large for
        // unsigned are refused here too.
        if (ec != std::errc() || end != last || first == last || offset > 255)
            return r.fail(item, "expected a configuration offset from 0 to 0xff as the key");
        const std::optional<int64_t> word = r.integer(value, item, 0, 0xFFFF);
        if (!word) return;
        // "0x10" and "16" are different TOML keys but the same offset, and the one visited last
        // stays. For a controller assemble() later overwrites 0x10 and 0x18, and for a USB entry
        // 0x20.
        device.config[static_cast<uint8_t>(offset)] = static_cast<uint16_t>(*word);
    }
}

// The controller key, kept as written: what it may be depends on the [[controller]] tables.
void readControllerReference(const toml::node& node, ControllerReference& reference) {
    // Accepts a value of whatever type without a fault. The checker first asks whether there is a
    // controller at all, so that this is the fault reported even when the value is no integer.
    reference.given = true;
    if (node.is_integer()) reference.number = node.as_integer()->get();
    reference.described = describe(node);
}

// --- the keys of every table ---

// The keys every PCI device has.
template <class T>
Keys<T> pciKeys() {
    using R = Rows<T>;
    Key<T> vendor = required(R::integer("vendor", 0, 0xFFFF, [](T& t, int64_t v) { t.device.vendorId = v; }));
    // Replaces the condition set by required(): the key may be left out when the target already
    // has a vendor. The usb section presets 0x8086 when it adds an entry, so vendor is optional
    // there.
    vendor.required = [](const T& t) { return t.device.vendorId == 0; };  // a USB controller has a default
    return {
        vendor,
        required(R::integer("device", 0, 0xFFFF, [](T& t, int64_t v) { t.device.deviceId = v; })),
        R::integer("domain", 0, 0xFFFF, [](T& t, int64_t v) { t.device.address.domain = v; }),
        R::integer("bus", 0, 255, [](T& t, int64_t v) { t.device.address.bus = v; }),
        R::integer("device_number", 0, 31, [](T& t, int64_t v) { t.device.address.device = v; }),
        R::integer("function", 0, 7, [](T& t, int64_t v) { t.device.address.function = v; }),
        R::custom("config", [](Reader& r, const toml::node& n, const std::string& w,
                               T& t) { readConfigWords(r, n, w, t.device); }),
        R::custom("unreadable",
                  [](Reader& r, const toml::node& n, const std::string& w, T& t) {
                      const auto items = r.items(n, w, "an array of configuration offsets");
                      if (!items) return;
                      for (const auto& [item, where] : *items) {
                          // A value that is not an integer becomes -1, so one range test covers
                          // both the wrong type and a number out of range.
                          const int64_t offset = item->is_integer() ? item->as_integer()->get() : -1;
                          if (offset < 0 || offset > 0xFF)
                              return r.fail(where, "expected a configuration offset from 0 to 0xff, got " +
                                                       describe(*item));
                          t.device.unreadable.insert(static_cast<uint8_t>(offset));
                      }
                  }),
    };
}

// Takes the common list by value and adds the type's own keys at the end, so the common keys are
// read first and their faults are reported first.
template <class T>
Keys<T> withKeys(Keys<T> keys, std::initializer_list<Key<T>> more) {
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
}

// Where a drive or disk sits.
template <class T>
Keys<T> seatKeys(const char* missing) {
    using R = Rows<T>;
    return {
        required(R::integer("position", 1, 4, [](T& t, int64_t v) { t.seat.position = static_cast<int>(v); }), missing),
        marked(R::custom("controller", [](Reader&, const toml::node& n, const std::string&,
                                          T& t) { readControllerReference(n, t.seat.controller); }),
               &T::controllerAt),
    };
}

const Keys<DriveEntry>& chipKeys() {
    using R = Rows<DriveEntry>;
    // Built on the first call and kept for the rest of the program, so the reference returned
    // stays valid and the views and functions in the list are made once. The other key lists do
    // the same.
    static const Keys<DriveEntry> keys = {
        R::text("name", [](DriveEntry& e, std::string v) { e.desc.chip.name = v; }),
        R::oneOf(
            "kind", {"jedec", "page_write", "serial", "ice"},
            [](DriveEntry& e, size_t v) {
                // The array must list the kinds in the order of the words above: "serial" is word
                // 2 and picks element 2. A word without a matching element would read past the
                // array.
                e.desc.chip.kind = std::array{ChipKind::Jedec, ChipKind::PageWrite, ChipKind::Serial, ChipKind::Ice}[v];
            }),
        R::byte("manufacturer", [](DriveEntry& e, int64_t v) { e.desc.chip.manufacturer = v; }),
        R::byte("device", [](DriveEntry& e, int64_t v) { e.desc.chip.device = v; }),
        R::integer("size", 1, 0x1000000, [](DriveEntry& e, int64_t v) { e.desc.chip.size = v; }),
        R::oneOf("decoding", {"full", "2aa", "aaa"},
                 [](DriveEntry& e, size_t v) {
                     e.desc.chip.decoding = std::array{Decoding::Full, Decoding::Mask2AA, Decoding::MaskAAA}[v];
                 }),
        R::flag("device_at_two", [](DriveEntry& e, bool v) { e.desc.chip.deviceAtTwo = v; }),
        R::flag("continuation", [](DriveEntry& e, bool v) { e.desc.chip.continuation = v; }),
        R::byte("id_byte2", [](DriveEntry& e, int64_t v) { e.desc.chip.idByte2 = v; }),
        R::byte("id_byte3", [](DriveEntry& e, int64_t v) { e.desc.chip.idByte3 = v; }),
        R::custom("extra_id_bytes",
                  [](Reader& r, const toml::node& n, const std::string& w, DriveEntry& e) {
                      const auto items = r.items(n, w, "an array of [address, value] pairs");
                      if (!items) return;
                      // A list in the file replaces the extra bytes of the chip model named by
                      // flash and is not added to them. An empty array removes them all.
                      e.desc.chip.extraIdBytes.clear();
                      for (const auto& [item, where] : *items) {
                          const toml::array* pair = item->as_array();
                          // The size is tested before the elements are touched, as a shorter array
                          // would give null pointers from get(). The two values are then ranged
                          // separately, so that the message can say which one is out of range.
                          if (pair == nullptr || pair->size() != 2 || !pair->get(0)->is_integer() ||
                              !pair->get(1)->is_integer())
                              return r.fail(where, "expected [address, value], got " + describe(*item));
                          const int64_t address = pair->get(0)->as_integer()->get();
                          const int64_t value = pair->get(1)->as_integer()->get();
                          if (address < 0 || address > 0xFFFFFF)
                              return r.fail(where, "address out of range: " + std::to_string(address));
                          if (value < 0 || value > 255)
                              return r.fail(where, "value out of range: " + std::to_string(value));
                          e.desc.chip.extraIdBytes.emplace_back(static_cast<uint32_t>(address),
                                                                static_cast<uint8_t>(value));
                      }
                  }),
        R::flag("protection_query", [](DriveEntry& e, bool v) { e.desc.chip.protectionQuery = v; }),
        R::flag("boot_blocks_locked", [](DriveEntry& e, bool v) { e.desc.chip.bootBlocksLocked = v; }),
        R::flag("high_boot_block_locked", [](DriveEntry& e, bool v) { e.desc.chip.highBootBlockLocked = v; }),
        R::integer("sector_size", 0, 0x1000000, [](DriveEntry& e, int64_t v) { e.desc.chip.sectorSize = v; }),
        R::byte("sector_erase_command", [](DriveEntry& e, int64_t v) { e.desc.chip.sectorEraseCommand = v; }),
        R::integer("sector_erase_us", 0, MAX_US, [](DriveEntry& e, int64_t v) { e.desc.chip.sectorEraseUs = v; }),
        R::integer("chip_erase_us", 0, MAX_US, [](DriveEntry& e, int64_t v) { e.desc.chip.chipEraseUs = v; }),
        R::integer("program_us", 0, MAX_US, [](DriveEntry& e, int64_t v) { e.desc.chip.programUs = v; }),
        R::integer("page_size", 0, 0x10000, [](DriveEntry& e, int64_t v) { e.desc.chip.pageSize = v; }),
        marked(R::integer("byte_load_window_us", 0, MAX_US,
                          [](DriveEntry& e, int64_t v) { e.desc.chip.byteLoadWindowUs = v; }),
               &DriveEntry::sectorSizeAt),
        marked(R::integer("dead_block", 0, 0xFFFFFF,
                          [](DriveEntry& e, int64_t v) {
                              // Stored twice: the optional tells the checker that the key was
                              // given, and the field in the chip description is what reaches the
                              // finished configuration.
                              e.deadBlock = v;
                              e.desc.chip.deadBlock = static_cast<uint32_t>(v);
                          }),
               &DriveEntry::deadBlockAt),
    };
    return keys;
}

const Keys<DriveEntry>& packetKeys() {
    using R = Rows<DriveEntry>;
    // Times are given in ms or us and stored in ns, widened to 64 bits before the multiplication:
    // one hour is 3,600,000 ms and becomes 3.6 * 10^12. The index of the sense_format word is cast
    // straight to SenseFormat, so the words must keep the order of that enum's values.
    static const Keys<DriveEntry> keys = {
        R::flag("buffer_commands", [](DriveEntry& e, bool v) { e.desc.controller.packet.bufferCommands = v; }),
        R::integer("dram_size", 0, 0x1000000, [](DriveEntry& e, int64_t v) { e.desc.controller.packet.dramSize = v; }),
        R::integer(
            "busy_ms", 0, MAX_MS,
            [](DriveEntry& e, int64_t v) { e.desc.controller.packet.busyNs = static_cast<uint64_t>(v) * NS_PER_MS; }),
        R::integer(
            "commit_ms", 0, MAX_MS,
            [](DriveEntry& e, int64_t v) { e.desc.controller.packet.commitNs = static_cast<uint64_t>(v) * NS_PER_MS; }),
        R::integer("burst_gap_us", 0, MAX_US,
                   [](DriveEntry& e, int64_t v) {
                       e.desc.controller.packet.burstGapNs = static_cast<uint64_t>(v) * NS_PER_US;
                   }),
        R::integer("error_after", 0, MAX_COUNT,
                   [](DriveEntry& e, int64_t v) { e.desc.controller.packet.errorAfter = v; }),
        R::integer("error_count", 0, MAX_COUNT,
                   [](DriveEntry& e, int64_t v) { e.desc.controller.packet.errorCount = v; }),
        R::flag("error_always", [](DriveEntry& e, bool v) { e.desc.controller.packet.errorAlways = v; }),
        R::integer("reset_after", 0, MAX_COUNT,
                   [](DriveEntry& e, int64_t v) { e.desc.controller.packet.resetAfter = v; }),
        R::flag("no_data_phase", [](DriveEntry& e, bool v) { e.desc.controller.packet.noDataPhase = v; }),
        R::integer("data_error_packet", 0, MAX_COUNT,
                   [](DriveEntry& e, int64_t v) { e.desc.controller.packet.dataErrorPacket = v; }),
        R::integer("reset_in_packet", 0, MAX_COUNT,
                   [](DriveEntry& e, int64_t v) { e.desc.controller.packet.resetInPacket = v; }),
        R::oneOf("sense_format", {"fixed", "descriptor", "none"},
                 [](DriveEntry& e, size_t v) { e.desc.controller.packet.senseFormat = static_cast<SenseFormat>(v); }),
        R::integer("packet_request_us", 0, MAX_US,
                   [](DriveEntry& e, int64_t v) {
                       e.desc.controller.packet.packetRequestNs = static_cast<uint64_t>(v) * NS_PER_US;
                   }),
        R::custom("error_sense",
                  [](Reader& r, const toml::node& n, const std::string& w, DriveEntry& e) {
                      // Counts the items as they are stored and selects the limit. It is local to
                      // the call, so each drive starts at 0 again.
                      size_t i = 0;
                      const auto items = r.items(n, w, "[key, asc, ascq]", 3);
                      if (!items) return;
                      for (const auto& [item, where] : *items) {
                          // The first number, the sense key, may go up to 15 and the other two up
                          // to 255: [3, 17, 0] is accepted, while [16, 0, 0] is refused at
                          // error_sense[1].
                          const int64_t limit = i == 0 ? 15 : 255;
                          if (!item->is_integer() || item->as_integer()->get() < 0 || item->as_integer()->get() > limit)
                              return r.fail(where, "expected an integer from 0 to " + std::to_string(limit) + ", got " +
                                                describe(*item));
                          e.desc.controller.packet.errorSense[i++] = static_cast<uint8_t>(item->as_integer()->get());
                      }
                  }),
    };
    return keys;
}

const Keys<CellFault>& cellFaultKeys() {
    using R = Rows<CellFault>;
    // times is optional: an entry that gives only an address keeps the ALWAYS it was created with
    // in faultKeys().
    static const Keys<CellFault> keys = {
        required(R::integer("address", 0, 0xFFFFFF, [](CellFault& f, int64_t v) { f.first = v; })),
        R::custom("times", [](Reader& r, const toml::node& n, const std::string& w,
                              CellFault& f) {
            if (const auto times = timesOrAlways(r, n, w)) f.second = *times;
        }),
    };
    return keys;
}

const Keys<DriveEntry>& faultKeys() {
    using R = Rows<DriveEntry>;
    static const Keys<DriveEntry> keys = {
        R::custom("erase_fails", [](Reader& r, const toml::node& n, const std::string& w,
                                    DriveEntry& e) {
            if (const auto times = timesOrAlways(r, n, w)) e.desc.faults.eraseFails = *times;
        }),
        R::flag("busy_forever", [](DriveEntry& e, bool v) { e.desc.faults.busyForever = v; }),
        R::flag("no_drq", [](DriveEntry& e, bool v) { e.desc.controller.noAutoPageDrq = v; }),
        R::tables<CellFault>("program_fails", "an array of { address, times } tables", "{ address = ..., times = ... }",
                             false, cellFaultKeys,
                             [](DriveEntry& e, const std::string&) -> CellFault& {
                                 // Address 0 is only a starting value, since address is required
                                 // and overwrites it. ALWAYS is the real default for an entry
                                 // without times.
                                 return e.desc.faults.programFails.emplace_back(0, FlashFaults::ALWAYS);
                             }),
    };
    return keys;
}

const Keys<DriveEntry>& driveKeys() {
    using R = Rows<DriveEntry>;
    // flash stands before chip because naming a model replaces the whole chip description. Read
    // the other way round, it would wipe out the single fields that chip had set.
    static const Keys<DriveEntry> keys = withKeys(
        seatKeys<DriveEntry>("(1 to 4: 1 = 0x1F0 master, 2 = 0x1F0 slave, 3 = 0x170 master, 4 = 0x170 slave)"),
        {
            R::integer("reset_busy_ms", 0, MAX_MS, [](DriveEntry& e, int64_t v) { e.desc.resetBusyMs = v; }),
            R::oneOf(
                "dialect", {"ide", "sata"},
                [](DriveEntry& e, size_t v) { e.desc.controller.dialect = v == 0 ? Dialect::Ide : Dialect::Sata; }),
            R::byte("dsp_status", [](DriveEntry& e, int64_t v) { e.desc.controller.dspStatus = v; }),
            R::byte("not_ready_status", [](DriveEntry& e, int64_t v) { e.desc.controller.notReadyStatus = v; }),
            R::flag("never_ready", [](DriveEntry& e, bool v) { e.desc.controller.neverReady = v; }),
            R::flag("reset_leaves_debug", [](DriveEntry& e, bool v) { e.desc.controller.resetLeavesDebug = v; }),
            R::flag("dsp_read_only", [](DriveEntry& e, bool v) { e.desc.controller.dspReadOnly = v; }),
            R::integer("latency_ns", 0, MAX_TIME_NS, [](DriveEntry& e, int64_t v) { e.desc.controller.latencyNs = v; }),
            R::integer("serial_read_ns", 0, MAX_TIME_NS,
                       [](DriveEntry& e, int64_t v) { e.desc.controller.serialReadNs = v; }),
            R::file("flash_image", [](DriveEntry& e, std::filesystem::path v) { e.desc.flashImage = v; }),
            R::file("dsp_image", [](DriveEntry& e, std::filesystem::path v) { e.desc.dspImage = v; }),
            R::integer("flash_seed", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                       [](DriveEntry& e, int64_t v) {
                           // A separate flag, because each 64-bit number is a valid seed, 0
                           // included. Negative seeds are cast to unsigned and wrap: -1 becomes
                           // 2^64 - 1.
                           e.desc.seeded = true;
                           e.desc.flashSeed = static_cast<uint64_t>(v);
                       }),
            // The chip starts as the default model; the chip table changes fields of the model named here.
            R::custom("flash",
                      [](Reader& r, const toml::node& n, const std::string& w, DriveEntry& e) {
                          const std::optional<std::string> model = r.string(n, w);
                          if (!model) return;
                          const ChipModel* found = findChipModel(*model);
                          if (found == nullptr) return r.fail(w, "unknown chip model " + quote(*model));
                          // Copies the whole model, so that changes made by the chip table belong
                          // to this drive and do not reach the model that other drives use.
                          e.desc.chip = *found;
                      }),
            R::custom("model",
                      [](Reader& r, const toml::node& n, const std::string& w, DriveEntry& e) {
                          const std::optional<std::string> model = r.string(n, w);
                          if (!model) return;
                          // Bytes beyond ASCII fail whichever way char is signed: as negative
                          // numbers they are below 0x20, as positive ones above 0x7E.
                          const bool printable = std::all_of(model->begin(), model->end(),
                                                             [](char c) { return c >= 0x20 && c <= 0x7E; });
                          if (model->empty() || model->size() > 40 || !printable)
                              return r.fail(w, "expected 1 to 40 printable ASCII characters, got " + quote(*model));
                          e.desc.controller.model = *model;
                      }),
            R::table("chip", chipKeys),
            R::table("packet", packetKeys),
            R::table("faults", faultKeys),
        });
    return keys;
}

const Keys<DiskEntry>& diskKeys() {
    static const Keys<DiskEntry> keys = seatKeys<DiskEntry>("(1 to 4)");
    return keys;
}

// An IDE/SATA controller: a PCI device whose base address registers 0 and 2
// place its two channels (a word without an I/O base: the legacy channel).
template <uint16_t ControllerEntry::*Word>
void readChannelWord(Reader& r, const toml::node& node, const std::string& where, ControllerEntry& c) {
    const std::optional<int64_t> value = r.integer(node, where, 0, 0xFFFF);
    if (!value) return;
    const auto word = static_cast<uint16_t>(*value);
    // Bit 0 of such a register marks it as I/O space and is not part of the address. Thus 0xC001
    // gives base 0xC000, 0xC004 is refused because it is not a multiple of 8, and both 0 and 1
    // mean no base of its own.
    const auto ioBase = static_cast<uint16_t>(word & 0xFFFE);
    if (ioBase != 0 && (ioBase & 0x7) != 0)
        return r.fail(where, "expected 0 or an I/O base aligned to 8 (bit 0 may be set), got " + hex(word));
    c.*Word = word;
}

const Keys<ControllerEntry>& controllerKeys() {
    using R = Rows<ControllerEntry>;
    static const Keys<ControllerEntry> keys = withKeys(
        pciKeys<ControllerEntry>(),
        {
            marked(R::custom("primary", readChannelWord<&ControllerEntry::primary>), &ControllerEntry::primaryAt),
            marked(R::custom("secondary", readChannelWord<&ControllerEntry::secondary>), &ControllerEntry::secondaryAt),
        });
    return keys;
}

const Keys<UsbEntry>& usbKeys() {
    using R = Rows<UsbEntry>;
    static const Keys<UsbEntry> keys = withKeys(
        pciKeys<UsbEntry>(),
        {
            marked(required(R::custom("io_base",
                                      [](Reader& r, const toml::node& n, const std::string& w, UsbEntry& u) {
                                          const std::optional<int64_t> word = r.integer(n, w, 0, 0xFFFF);
                                          if (!word) return;
                                          u.word = static_cast<uint16_t>(*word);
                                          // 0xD001 gives base 0xD000. The mask 0x1F tests for a
                                          // multiple of 32, the number of ports the checker claims
                                          // for the controller, so 0xD010 is refused.
                                          u.usb.ioBase = static_cast<uint16_t>(u.word & 0xFFFE);
                                          if ((u.usb.ioBase & 0x1F) != 0)
                                              r.fail(w, "expected an I/O base aligned to 32 (bit 0 may be set), got " +
                                                            hex(u.word));
                                      }),
                            "(the I/O base address register at 0x20, e.g. 0xD001)"),
                   &UsbEntry::ioBaseAt),
            R::integer("interrupt_enable", 0, 0xFFFF, [](UsbEntry& u, int64_t v) { u.usb.interruptEnable = v; }),
        });
    return keys;
}

const Keys<PciEntry>& pciDeviceKeys() {
    static const Keys<PciEntry> keys = pciKeys<PciEntry>();
    return keys;
}

const Keys<ChannelEntry>& channelKeys() {
    using R = Rows<ChannelEntry>;
    // base is taken as any 16-bit number here. Whether a channel exists there depends on the
    // controllers and is checked by Checker::checkChannels().
    static const Keys<ChannelEntry> keys = {
        marked(required(R::integer("base", 0, 0xFFFF, [](ChannelEntry& c, int64_t v) { c.base = v; }),
                        "(0x1F0, 0x170 or a controller's channel base)"),
               &ChannelEntry::baseAt),
        R::byte("floating", [](ChannelEntry& c, int64_t v) { c.floating = static_cast<uint8_t>(v); }),
        R::flag("shadow", [](ChannelEntry& c, bool v) { c.shadow = v; }),
    };
    return keys;
}

const Keys<KeyPress>& keyPressKeys() {
    using R = Rows<KeyPress>;
    static const Keys<KeyPress> keys = {
        required(R::integer("at_ms", 0, MAX_TIMES, [](KeyPress& k, int64_t v) { k.first = v; })),
        required(R::custom("key",
                           [](Reader& r, const toml::node& n, const std::string& w, KeyPress& k) {
                               // An integer is the key code itself and a string is the character
                               // typed: key = 1 is code 1, while key = "1" is code 49.
                               if (!n.is_string()) {
                                   if (const auto code = r.integer(n, w, 0, 255)) k.second = static_cast<int>(*code);
                                   return;
                               }
                               const std::string_view text = n.as_string()->get();
                               // The length is in bytes, so a character beyond ASCII, which takes
                               // at least two in UTF-8, is refused and has to be given as a code.
                               if (text.size() != 1)
                                   return r.fail(w, "expected one character or a code from 0 to 255, got " + describe(n));
                               // Goes through unsigned char so that the code is not negative,
                               // matching the range 0 to 255 of codes given as integers.
                               k.second = static_cast<unsigned char>(text[0]);
                           })),
    };
    return keys;
}

const Keys<Reading>& keyboardKeys() {
    using R = Rows<Reading>;
    static const Keys<Reading> keys = {
        R::integer("esc_after_ms", 0, MAX_TIMES, [](Reading& m, int64_t v) { m.config.watchdogMs = v; }),
        R::tables<KeyPress>("keys", "an array of { at_ms, key } tables", "{ at_ms = ..., key = ... }", false,
                            keyPressKeys,
                            [](Reading& m, const std::string&) -> KeyPress& { return m.config.keys.emplace_back(); }),
    };
    return keys;
}

const Keys<Reading>& powerCutKeys() {
    using R = Rows<Reading>;
    // Both keys start at 1, so the cut cannot be set to 0. Giving both is not refused; each goes
    // into its own field.
    static const Keys<Reading> keys = {
        R::integer("at_access", 1, MAX_TIMES, [](Reading& m, int64_t v) { m.config.cutAtAccess = v; }),
        R::integer("at_us", 1, MAX_TIMES,
                   [](Reading& m, int64_t v) { m.config.cutAtNs = static_cast<uint64_t>(v) * 1000; }),
    };
    return keys;
}

// A [[name]] section: each table an item of the machine.
template <class U>
Key<Reading> section(std::string_view name, const Keys<U>& (*keys)(),
                     std::function<U&(Reading&, const std::string&)> add, Step U::*done = nullptr) {
    // Copied into a string only to build the message. The key itself keeps the view, so name must
    // be a literal here too.
    const std::string n(name);
    return Rows<Reading>::tables<U>(name, "an array of tables ([[" + n + "]])", "a table", true, keys, std::move(add),
                                    done);
}

const Keys<Reading>& machineKeys() {
    using R = Rows<Reading>;
    // The order of the sections matches the order of the checks in Checker::check(). A section
    // moved in one place must move in the other, or the fault reported may no longer be the first
    // in reading order.
    static const Keys<Reading> keys = {
        // Every port access takes some time: at 0 the clock would stand still in a
        // status wait, and the Esc watchdog that ends it would never come.
        R::integer("port_cost_ns", 1, 1'000'000'000, [](Reading& m, int64_t v) { m.config.portCostNs = v; }),
        R::custom("epoch", [](Reader& r, const toml::node& n, const std::string& w,
                              Reading& m) {
            if (const auto seconds = epoch(r, n, w)) m.config.epochSeconds = *seconds;
        }),
        // The accesses kept in memory take 16 bytes each: at most 1.6 GB.
        R::integer("trace_limit", 0, 100'000'000, [](Reading& m, int64_t v) { m.config.traceLimit = v; }),
        R::file("state_file", [](Reading& m, std::filesystem::path v) { m.config.stateFile = v; }),
        section<ControllerEntry>("controller", controllerKeys,
                                 [](Reading& m, const std::string& where) -> ControllerEntry& {
                                     ControllerEntry& c = m.controllers.emplace_back();
                                     // The place is stored with the entry because the second pass
                                     // and later messages name it, for example "controller[2]",
                                     // long after the path built while reading is gone.
                                     c.device.where = where;
                                     return c;
                                 }),
        section<UsbEntry>("usb", usbKeys,
                          [](Reading& m, const std::string& where) -> UsbEntry& {
                              UsbEntry& u = m.usb.emplace_back();
                              u.device.where = where;
                              // Preset before the table is read: it makes vendor optional for USB
                              // entries, and a vendor given in the file overwrites it.
                              u.device.vendorId = 0x8086;
                              return u;
                          }),
        section<DriveEntry>(
            "drive", driveKeys,
            [](Reading& m, const std::string& where) -> DriveEntry& {
                DriveEntry& d = m.drives.emplace_back();
                d.seat.where = where;
                // The result is dereferenced without a test, so DEFAULT_CHIP must be a name that
                // findChipModel() knows. Renaming that model without changing the constant would
                // crash on the first [[drive]].
                d.desc.chip = *findChipModel(DEFAULT_CHIP);
                return d;
            },
            &DriveEntry::readAt),
        section<DiskEntry>(
            "disk", diskKeys,
            [](Reading& m, const std::string& where) -> DiskEntry& {
                DiskEntry& d = m.disks.emplace_back();
                d.seat.where = where;
                return d;
            },
            &DiskEntry::readAt),
        section<ChannelEntry>("channel", channelKeys,
                              [](Reading& m, const std::string& where) -> ChannelEntry& {
                                  ChannelEntry& c = m.channels.emplace_back();
                                  c.where = where;
                                  return c;
                              }),
        marked(section<PciEntry>("pci", pciDeviceKeys,
                                 [](Reading& m, const std::string& where) -> PciEntry& {
                                     PciEntry& p = m.pci.emplace_back();
                                     p.device.where = where;
                                     return p;
                                 }),
               &Reading::pciAt),
        R::table("keyboard", keyboardKeys),
        R::table("power_cut", powerCutKeys),
    };
    return keys;
}

// --- the second pass: what involves several tables or keys ---

// Like the reader, it stops at the first fault: each check records it with
// fail() and returns, and check() goes no further.
class Checker {
public:
    // The limit is the step of the first pass's fault, or NEVER when there was none. The label is
    // held by reference and must outlive the checker.
    Checker(const std::string& label, Step limit) : label_(label), limit_(limit) {}

    // The line of the first fault, or nothing.
    std::optional<std::string> check(Reading& m) {
        // The legacy channels claim their ports before the controllers do, so a controller that
        // overlaps them is the one named at fault.
        claimPorts(LEGACY_PRIMARY, 8, "the legacy channel 0x1F0");
        claimPorts(LEGACY_SECONDARY, 8, "the legacy channel 0x170");
        for (const ControllerEntry& c : m.controllers) {
            // A word without a base puts that channel on the legacy ports, which are claimed
            // already. It has no range of its own, so several controllers may leave the word at 0.
            if (due(c.primaryAt) && ioBase(c.primary) != 0)
                claimPorts(ioBase(c.primary), 8, join(c.device.where, "primary"));
            if (due(c.secondaryAt) && ioBase(c.secondary) != 0)
                claimPorts(ioBase(c.secondary), 8, join(c.device.where, "secondary"));
        }
        for (const UsbEntry& u : m.usb)
            if (due(u.ioBaseAt) && u.usb.ioBase != 0) claimPorts(u.usb.ioBase, 0x20, join(u.device.where, "io_base"));
        for (DriveEntry& d : m.drives) {
            // place() has to come before claimPosition(), which looks the seat up by the channel
            // and slot found here. The controller key is read before the drive is complete, so a
            // drive that is due for the claim has been placed.
            if (due(d.controllerAt)) place(m, d.seat);
            checkChip(d);
            if (due(d.readAt)) claimPosition(d.seat);
        }
        for (DiskEntry& d : m.disks) {
            if (due(d.controllerAt)) place(m, d.seat);
            if (due(d.readAt)) claimPosition(d.seat);
        }
        checkChannels(m);
        if (due(m.pciAt)) checkPciAddresses(m);
        return fault_;
    }

private:
    // Records the first fault; every check after it is skipped.
    void fail(const std::string& where, const std::string& what) {
        if (!fault_) fault_ = faultLine(label_, where, what);
    }
    bool failed() const { return fault_.has_value(); }

    // Whether the first pass read the facts complete at this step before any fault of its own.
    bool due(Step at) const { return at < limit_; }

    static uint16_t ioBase(uint16_t word) { return static_cast<uint16_t>(word & 0xFFFE); }

    void claimPorts(uint16_t first, uint16_t count, const std::string& owner) {
        if (failed()) return;
        // Held in 32 bits because a range may end at the top of the port space: 0xFFF8 plus 8 is
        // 0x10000, which would wrap to 0 in 16 bits.
        const uint32_t end = uint32_t{first} + count;
        // The end lies one past the last port, so ranges that only touch do not overlap: 0xD000 to
        // 0xD01F goes with a channel at 0xD020, while one at 0xD018 is refused.
        for (const PortRange& r : ports_)
            if (first < r.end && r.first < end)
                return fail(owner, "ports " + hex(first) + " to " + hex(end - 1) + " overlap those of " + r.owner);
        ports_.push_back(PortRange{first, end, owner});
    }

    // A drive or disk at position 1..4 sits on the legacy channels, or on the
    // channels of the [[controller]] that its controller key names.
    void place(const Reading& m, Seat& seat) {
        if (failed()) return;
        Placement& at = seat.placement;
        at.slot = positionSlot(seat.position);
        const bool secondary = seat.position >= 3;
        // The legacy channel is set first and stays the answer when no controller is named or the
        // controller's word has no base.
        at.channelBase = secondary ? LEGACY_SECONDARY : LEGACY_PRIMARY;
        if (!seat.controller.given) return;
        const std::string key = join(seat.where, "controller");
        if (m.controllers.empty()) return fail(key, "there is no [[controller]] to place it on");
        if (!seat.controller.number) return fail(key, "expected an integer, got " + seat.controller.described);
        const int64_t n = *seat.controller.number;
        const auto count = static_cast<int64_t>(m.controllers.size());
        // Tested as a signed 64-bit number before the cast to size_t below, so 0 and negative
        // numbers are refused rather than turned into huge indexes.
        if (n < 1 || n > count) return fail(key, rangeFault(1, count, n));
        const ControllerEntry& c = m.controllers[static_cast<size_t>(n - 1)];
        const uint16_t base = ioBase(secondary ? c.secondary : c.primary);
        // Leaves placement.controller at its starting value together with the legacy base. With a
        // secondary word of 0xC401, position 3 on controller 2 instead gets base 0xC400 and
        // controller 2.
        if (base == 0) return;
        at.channelBase = base;
        at.controller = static_cast<int>(n);
    }

    void claimPosition(const Seat& seat) {
        if (failed()) return;
        // operator[] creates an empty string for a free seat, so empty means free. The key is the
        // channel base and the slot, not the numbers in the file, so a drive on a controller's
        // legacy channel clashes with one placed there directly.
        std::string& holder = taken_[{seat.placement.channelBase, seat.placement.slot}];
        if (!holder.empty()) {
            std::string what = "position " + std::to_string(seat.position);
            if (seat.placement.controller != 0)
                what += " of controller[" + std::to_string(seat.placement.controller) + "]";
            return fail(join(seat.where, "position"), what + " is already taken by " + holder);
        }
        holder = seat.where;
    }

    void checkChip(const DriveEntry& d) {
        if (failed()) return;
        const ChipModel& chip = d.desc.chip;
        const std::string where = join(d.seat.where, "chip");
        // A sector as large as the chip is accepted. The comparison waits until both sizes are
        // final, because flash may have set them before the chip table changed one.
        if (due(d.sectorSizeAt) && chip.sectorSize > chip.size)
            return fail(join(where, "sector_size"), "larger than the chip (" + std::to_string(chip.size) + " bytes)");
        // Two cases end here: the key was not reached before a fault, or the file does not give
        // it.
        if (!due(d.deadBlockAt) || !d.deadBlock) return;
        if (chip.kind != ChipKind::Ice)
            return fail(join(where, "dead_block"), "only a chip of kind \"ice\" models this fault");
        // Addresses run from 0 to size - 1, so one equal to the size is already outside.
        if (*d.deadBlock >= chip.size)
            fail(join(where, "dead_block"), "beyond the chip (" + std::to_string(chip.size) + " bytes)");
    }

    void checkChannels(const Reading& m) {
        if (failed()) return;
        // The bases a [[channel]] may describe: the two legacy ones and those of the controllers.
        // Controllers are read before channels, so the list is complete once a channel's base is
        // due.
        std::set<uint16_t> known{LEGACY_PRIMARY, LEGACY_SECONDARY};
        for (const ControllerEntry& c : m.controllers)
            for (uint16_t word : {c.primary, c.secondary})
                if (ioBase(word) != 0) known.insert(ioBase(word));
        std::set<uint16_t> described;
        for (const ChannelEntry& c : m.channels) {
            // Ends the loop rather than skipping one entry: channels are read in order, so if this
            // one came too late, those after it did as well.
            if (!due(c.baseAt)) return;
            const std::string key = join(c.where, "base");
            // Clears bit 0 so that a base copied from a controller's register word matches: 0xC001
            // finds the channel at 0xC000.
            const auto base = static_cast<uint16_t>(c.base & 0xFFFE);
            if (known.count(base) == 0)
                return fail(key, "expected 0x1F0, 0x170 or a channel base of a [[controller]], got " +
                                     hex(static_cast<uint32_t>(c.base)));
            if (!described.insert(base).second) return fail(key, "this channel is already described");
        }
    }

    // Two devices at one address would answer each other's configuration reads.
    void checkPciAddresses(const Reading& m) {
        if (failed()) return;
        // Pointers into the vectors of m, which stay unchanged during the check. The order is the
        // reading order, so the later of two devices is the one reported.
        std::vector<const PciDevice*> devices;
        for (const ControllerEntry& c : m.controllers) devices.push_back(&c.device);
        for (const UsbEntry& u : m.usb) devices.push_back(&u.device);
        for (const PciEntry& p : m.pci) devices.push_back(&p.device);
        std::map<std::tuple<uint16_t, uint8_t, uint8_t, uint8_t>, const std::string*> seen;
        for (const PciDevice* d : devices) {
            const auto& a = d->address;
            // emplace() does not replace an existing entry, so when the address is taken, the
            // iterator leads to the first device there, which the message names. Devices whose
            // tables give no address keys share the same default address and meet here.
            auto [at, fresh] = seen.emplace(std::tuple{a.domain, a.bus, a.device, a.function}, &d->where);
            if (!fresh) {
                char address[32];
                std::snprintf(address, sizeof address, "%04x:%02x:%02x.%x", a.domain, a.bus, a.device, a.function);
                return fail(d->where, std::string("PCI address ") + address + " is already taken by " +
                                          *at->second + " (give device_number, bus or function)");
            }
        }
    }

    struct PortRange {
        uint32_t first;
        // One past the last port, in 32 bits so that 0x10000 can be held.
        uint32_t end;
        std::string owner;
    };

    const std::string& label_;
    const Step limit_;
    std::optional<std::string> fault_;
    std::vector<PortRange> ports_;                           // I/O ranges of channels and USB controllers
    std::map<std::pair<uint16_t, int>, std::string> taken_;  // what sits where, for messages
};

// The machine of a file that passed both passes.
MachineConfig assemble(Reading& m, const std::filesystem::path& baseDir, const std::string& label) {
    // Takes the settings out of the reading, and the drive descriptions follow further down, so m
    // must not be used as a complete machine afterwards.
    MachineConfig config = std::move(m.config);
    config.label = label;
    config.baseDir = baseDir;
    // The default name adds to the label's file name: for "machines/pc.toml" it is pc.toml.state
    // in baseDir. Machine files with different names in one directory thus keep separate state.
    if (config.stateFile.empty())
        config.stateFile = baseDir / (std::filesystem::path(label).filename().string() + ".state");
    for (ControllerEntry& c : m.controllers) {
        // The words given by primary and secondary win over the same offsets in the config table.
        // They are written before the device is copied into config.pci, since later changes would
        // not reach the copy.
        c.device.config[0x10] = c.primary;
        c.device.config[0x18] = c.secondary;
        // Gives each native channel an entry with default settings. This must come before the
        // [[channel]] loop, because assigning a fresh ChannelSettings after it would discard the
        // floating and shadow values set there.
        for (uint16_t word : {c.primary, c.secondary})
            if ((word & 0xFFFE) != 0) config.channels[static_cast<uint16_t>(word & 0xFFFE)] = ChannelSettings{};
        config.pci.push_back(c.device);
    }
    for (UsbEntry& u : m.usb) {
        // As for the controllers, the register word overrides the config table and must be in
        // place before the device is copied.
        u.device.config[0x20] = u.word;
        config.usb.push_back(u.usb);
        config.pci.push_back(u.device);
    }
    for (const PciEntry& p : m.pci) config.pci.push_back(p.device);
    for (const ChannelEntry& c : m.channels) {
        ChannelSettings& settings = config.channels[static_cast<uint16_t>(c.base & 0xFFFE)];
        // Only what the file gave is written, so a [[channel]] with just a base changes nothing in
        // the settings.
        if (c.floating) settings.floating = *c.floating;
        if (c.shadow) settings.shadow = *c.shadow;
    }
    for (DriveEntry& d : m.drives) {
        // Place, position and placement are copied from the seat first, as the description is
        // moved away at the end of the loop body.
        d.desc.where = d.seat.where;
        d.desc.position = d.seat.position;
        d.desc.placement = d.seat.placement;
        config.drives.push_back(std::move(d.desc));
    }
    for (const DiskEntry& d : m.disks) config.disks.push_back(DiskDescription{d.seat.where, d.seat.placement});
    return config;
}

base::Result<MachineConfig> readMachine(const toml::table& root, const std::filesystem::path& baseDir,
                                        const std::string& label) {
    Reading reading;
    Reader reader(label, baseDir);
    reader.readTable(root, "", machineKeys(), reading);
    const std::optional<ReadFault>& fault = reader.fault();
    // The checker runs even when the reader stopped at a fault. It then looks only at facts
    // complete before that fault, so a line from it belongs to an earlier place in the file and
    // goes first; the reader's own fault follows if it finds nothing.
    if (auto line = Checker(label, fault ? fault->at : NEVER).check(reading))
        return base::Status::malformed(std::move(*line));
    if (fault) return base::Status::malformed(fault->line);
    return assemble(reading, baseDir, label);
}

using Position = std::pair<size_t, size_t>;  // line, column (from 1)

constexpr const char* MISPLACED_NON_ASCII = "a character beyond ASCII outside a one-line string or a comment";

// The byte at a line and column (counted in bytes), or 0 when there is none.
unsigned char byteAt(std::string_view text, Position at) {
    // Line and column both count from 1. Lines are found by counting newlines; if the text ends
    // before the wanted line, the result is 0.
    size_t line = 1;
    size_t i = 0;
    while (line < at.first && i < text.size())
        if (text[i++] == '\n') ++line;
    i += at.second - 1;
    return i < text.size() && line == at.first ? static_cast<unsigned char>(text[i]) : 0;
}

// Parses the text; original, when given, is the text before its bytes beyond
// ASCII were made letters: a fault at such a letter is said as such.
base::Result<toml::table> parseToml(std::string_view text, const std::string& label,
                                    std::string_view original = {}) {
    // toml::parse() reports bad syntax by throwing. The exception is turned into a Status here, so
    // callers test the Result and need no handler of their own.
    try {
        return toml::parse(text, label);
    } catch (const toml::parse_error& error) {
        const auto& where = error.source().begin;
        // The position fits the original because each byte beyond ASCII was replaced by exactly
        // one letter: columns in the parsed text are byte columns in the original. Without this
        // test the message would complain about an x that the file does not contain.
        const bool substituted = !original.empty() && byteAt(original, {where.line, where.column}) >= 0x80;
        return base::Status::malformed(oneLine(label + ": line " + std::to_string(where.line) + ", column " +
                                               std::to_string(where.column) + ": " +
                                               (substituted ? MISPLACED_NON_ASCII
                                                            : std::string(error.description()))));
    }
}

// Goes down through tables and arrays and collects the source regions of string values. Keys are
// not collected, so a character beyond ASCII in a quoted key counts as misplaced.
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
// the place of the first byte that does not, or nothing; the fault of the
// parse when the text with letters fails it.
base::Result<std::optional<Position>> misplacedNonAscii(std::string_view text, const std::string& label) {
    // Same length as the text, byte for byte, so an index or a position found in one holds in the
    // other.
    std::string ascii(text);
    bool any = false;
    for (char& c : ascii) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            c = 'x';
            any = true;
        }
    }
    // A file in plain ASCII needs no trial parse and goes straight on to the real one.
    if (!any) return std::optional<Position>();
    const base::Result<toml::table> parsed = parseToml(ascii, label, text);
    if (!parsed) return parsed.status();
    std::vector<std::pair<Position, Position>> strings;
    collectStrings(*parsed, strings);
    auto inString = [&](Position at, bool oneLineOnly) {
        // Positions compare by line first and then by column. Both ends are left out of the
        // region, which begins at the opening quote.
        for (const auto& [begin, end] : strings)
            if (begin < at && at < end && (!oneLineOnly || begin.first == end.first)) return true;
        return false;
    };
    size_t lineStart = 0;
    Position at{1, 1};
    for (size_t i = 0; i < text.size(); ++i, ++at.second) {
        if (text[i] == '\n') {
            ++at.first;
            // Set to 0 because the loop's own increment follows and makes it 1 for the first byte
            // of the new line.
            at.second = 0;
            lineStart = i + 1;
            continue;
        }
        if (static_cast<unsigned char>(text[i]) < 0x80) continue;
        if (inString(at, true)) continue;
        // Reached when no one-line string holds the byte, so the string around it spans several
        // lines, where the parser must not meet such a character.
        if (inString(at, false)) return std::optional(at);  // in a multi-line string
        bool comment = false;
        // The byte is in a comment if a # stands before it on its line outside any string. In name
        // = "a#b" # é the first # lies inside the string and is passed over, and the second one
        // counts.
        for (size_t k = lineStart; k < i && !comment; ++k)
            comment = ascii[k] == '#' && !inString(Position{at.first, k - lineStart + 1}, false);
        if (!comment) return std::optional(at);
    }
    return std::optional<Position>();
}

}  // namespace

// Built from the same lists that read the file, so the result follows when a key is added there.
// Names handled inside a custom reader, such as the offsets in config, are not listed.
std::vector<std::pair<std::string, std::string>> machineFileKeys() {
    KeyList keys;
    listKeys(machineKeys(), "", keys);
    return keys;
}

base::Result<MachineConfig> parseMachineFile(std::string_view text, const std::filesystem::path& baseDir,
                                             const std::string& label) {
    // Must come before the real parse below, which relies on characters beyond ASCII standing only
    // where the parser copies them. A syntax fault in such a file is already found here, in the
    // trial parse.
    const base::Result<std::optional<Position>> misplaced = misplacedNonAscii(text, label);
    if (!misplaced) return misplaced.status();
    if (const std::optional<Position>& at = *misplaced)
        return base::Status::malformed(oneLine(label + ": line " + std::to_string(at->first) + ", column " +
                                               std::to_string(at->second) + ": " + MISPLACED_NON_ASCII));
    // Parses the real text, not the one with letters in place of bytes, so file names keep their
    // original characters.
    const base::Result<toml::table> root = parseToml(text, label);
    if (!root) return root.status();
    return readMachine(*root, baseDir, label);
}

}  // namespace veldrune::sim

#include "flash/type_file.h"

#include <vector>

#include "image/file_streams.h"

namespace veldrune::flash {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string_view> columns(std::string_view line) {
    std::vector<std::string_view> result;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        if (i > start) result.push_back(line.substr(start, i - start));
    }
    return result;
}

// A hexadecimal number of at most 32 bits, with an optional 0x prefix.
std::optional<uint32_t> hexNumber(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        value = value * 16 + static_cast<uint64_t>(digit);
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

bool isComment(const std::string& line) { return !line.empty() && line[0] == '/'; }

// A piece of TYPE_LINE_MAX characters without its line end: the rest of the
// line follows as a piece of its own.
bool isCut(const std::string& line) { return line.size() >= TYPE_LINE_MAX && line.back() != '\n'; }

}  // namespace

std::optional<std::pair<uint16_t, uint16_t>> rowCodes(std::string_view line) {
    std::vector<std::string_view> cols = columns(line);
    if (cols.size() < 2) return std::nullopt;
    std::optional<uint32_t> m = hexNumber(cols[0]);
    std::optional<uint32_t> d = hexNumber(cols[1]);
    if (!m || !d || *m > 0xFFFF || *d > 0xFFFF) return std::nullopt;
    return std::make_pair(static_cast<uint16_t>(*m), static_cast<uint16_t>(*d));
}

std::optional<TypeRow> parseRow(std::string_view line) {
    std::vector<std::string_view> cols = columns(line);
    if (cols.size() < 6) return std::nullopt;
    std::optional<std::pair<uint16_t, uint16_t>> codes = rowCodes(line);
    std::optional<uint32_t> size = hexNumber(cols[3]);
    std::optional<uint32_t> sector = hexNumber(cols[4]);
    if (!codes || !size || !sector) return std::nullopt;
    if (cols[2].size() > ALGORITHM_WORD_MAX || cols[5].size() > CHIP_NAME_MAX) return std::nullopt;
    TypeRow row;
    row.manufacturer = codes->first;
    row.device = codes->second;
    row.algorithmWord = std::string(cols[2]);
    row.flashSize = *size;
    row.sectorSize = *sector;
    row.chipName = std::string(cols[5]);
    return row;
}

uint16_t algorithmOf(const std::string& word) {
    if (word == "WRT_ATMEL") return 0;
    if (word == "WRT_JEDEC") return 1;
    return 2;
}

LookupStatus lookupTypeRow(const std::string& path, uint16_t manufacturer, uint16_t device,
                           int dataLineLimit, TypeRow& row) {
    image::InputStream file;
    if (!file.open(path, true)) return LookupStatus::NotOpened;
    std::string line;
    std::string last;
    bool lastIsComment = false;
    bool lastIsRest = false;   // the rest of a line that came in pieces
    bool previousCut = false;
    int dataLines = 0;
    while (file.readLine(line, TYPE_LINE_MAX)) {
        last = line;
        lastIsRest = previousCut;
        previousCut = isCut(line);
        lastIsComment = isComment(line);
        if (lastIsComment) continue;
        ++dataLines;
        std::optional<std::pair<uint16_t, uint16_t>> codes = rowCodes(line);
        if (codes && codes->first == manufacturer && codes->second == device) break;
        if (dataLineLimit > 0 && dataLines >= dataLineLimit) break;
    }
    file.close();
    // Values are taken only from a line that was read whole and clearly.
    if (last.empty() || lastIsComment || lastIsRest || isCut(last)) return LookupStatus::Unreadable;
    std::optional<TypeRow> parsed = parseRow(last);
    if (!parsed) return LookupStatus::Unreadable;
    row = *parsed;
    return LookupStatus::Found;
}

}  // namespace veldrune::flash

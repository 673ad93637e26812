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

// The file read in pieces of at most TYPE_LINE_MAX characters, the line end
// included; a CR LF counts as one line end, so that a row reads the same from
// an LF and a CR LF file.
class PieceReader {
public:
    explicit PieceReader(image::InputStream& in) : in_(in) {}

    struct Piece {
        std::string text;  // without the line end
        bool cut = false;  // the line goes on in the next piece
    };

    // False at the end of the file (or at a read error: see failed()).
    bool next(Piece& piece) {
        piece.text.clear();
        piece.cut = false;
        size_t count = 0;
        while (count < TYPE_LINE_MAX) {
            const int c = take();
            if (c == image::InputStream::END) return count > 0;
            ++count;
            if (c == '\n') return true;
            if (c == '\r' && peek() == '\n') {
                take();
                return true;
            }
            piece.text.push_back(static_cast<char>(c));
        }
        piece.cut = peek() != image::InputStream::END;
        return true;
    }

    bool failed() const { return in_.failed(); }

private:
    int take() {
        if (pending_ == NONE) return in_.getChar();
        const int c = pending_;
        pending_ = NONE;
        return c;
    }
    int peek() {
        if (pending_ == NONE) pending_ = in_.getChar();
        return pending_;
    }

    static constexpr int NONE = -2;
    image::InputStream& in_;
    int pending_ = NONE;
};

constexpr uint32_t MAX_FLASH_SIZE = 0x100000;  // the most the byte window reaches: banks 0 to 15

// A row whose sizes the flash layer cannot work with safely: nothing to read
// or more than the window reaches, sectors that cannot be stepped through, or
// a page-write chip whose pages do not tile a 64 KB bank (none, or a size
// that is not a power of two: the last page of a bank would reach past it).
bool unsafeRow(const TypeRow& row) {
    if (row.flashSize == 0 || row.flashSize > MAX_FLASH_SIZE) return true;
    if (row.sectorSize == 0 || row.sectorSize > row.flashSize) return true;
    const uint32_t page = row.sectorSize & 0xFFFFu;
    return algorithmOf(row.algorithmWord) == 0 && (page == 0 || (page & (page - 1)) != 0);
}

// The row of a chip that was not recognised: its sizes are never used.
bool unknownChipRow(const TypeRow& row) { return (row.manufacturer & 0xFF) == 0xFF && (row.device & 0xFF) == 0xFF; }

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
    PieceReader reader(file);
    PieceReader::Piece piece;
    PieceReader::Piece last;
    bool anyRead = false;
    bool lastIsComment = false;
    bool lastIsRest = false;   // the rest of a line that came in pieces
    bool previousCut = false;
    int dataLines = 0;
    while (reader.next(piece)) {
        anyRead = true;
        last = piece;
        lastIsRest = previousCut;
        previousCut = piece.cut;
        lastIsComment = isComment(piece.text);
        if (lastIsComment) continue;
        ++dataLines;
        std::optional<std::pair<uint16_t, uint16_t>> codes = rowCodes(piece.text);
        if (codes && codes->first == manufacturer && codes->second == device) break;
        if (dataLineLimit > 0 && dataLines >= dataLineLimit) break;
    }
    const bool readError = reader.failed();
    file.close();
    // Values are taken only from a line that was read whole and clearly.
    if (readError || !anyRead || lastIsComment || lastIsRest || last.cut) return LookupStatus::Unreadable;
    std::optional<TypeRow> parsed = parseRow(last.text);
    if (!parsed) return LookupStatus::Unreadable;
    if (!unknownChipRow(*parsed) && unsafeRow(*parsed)) return LookupStatus::Unsafe;
    row = *parsed;
    return LookupStatus::Found;
}

LookupStatus listTypeRows(const std::string& path, std::vector<ListedRow>& rows) {
    rows.clear();
    image::InputStream file;
    if (!file.open(path, true)) return LookupStatus::NotOpened;
    PieceReader reader(file);
    PieceReader::Piece piece;
    bool previousCut = false;
    while (reader.next(piece)) {
        const bool rest = previousCut;
        previousCut = piece.cut;
        if (isComment(piece.text)) continue;
        // Every other piece counts as a data line, as for the lookup (the
        // serial rows are the first two of them).
        ListedRow listed;
        listed.text = piece.text;
        listed.rest = rest;
        std::optional<TypeRow> parsed = piece.cut || rest ? std::nullopt : parseRow(piece.text);
        if (parsed) {
            listed.row = *parsed;
            listed.status = !unknownChipRow(*parsed) && unsafeRow(*parsed) ? LookupStatus::Unsafe : LookupStatus::Found;
        }
        rows.push_back(std::move(listed));
    }
    const bool readError = reader.failed();
    file.close();
    return readError ? LookupStatus::Unreadable : LookupStatus::Found;
}

}  // namespace veldrune::flash

// The flash-type file: one row per known chip, six columns separated by
// blanks: manufacturer code, device code (hex), write algorithm word, flash
// size, sector size (hex) and the chip's name. Lines starting with "/" are
// comments. The first two data lines are the SST and ST serial flashes; a row
// with the codes ff ff, placed last, stands for a chip the file does not name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veldrune::flash {

constexpr size_t TYPE_LINE_MAX = 99;       // characters per read, line end (LF or CR LF) included
constexpr size_t ALGORITHM_WORD_MAX = 15;
constexpr size_t CHIP_NAME_MAX = 39;

struct TypeRow {
    uint16_t manufacturer = 0;
    uint16_t device = 0;
    std::string algorithmWord;
    uint32_t flashSize = 0;
    uint32_t sectorSize = 0;
    std::string chipName;
};

// Columns 1 and 2 of a data line, when both are hexadecimal numbers of 16 bits.
std::optional<std::pair<uint16_t, uint16_t>> rowCodes(std::string_view line);
// The whole row, when every column can be read clearly and fits its field.
std::optional<TypeRow> parseRow(std::string_view line);

// 0 for "WRT_ATMEL", 1 for "WRT_JEDEC", 2 for any other word.
uint16_t algorithmOf(const std::string& word);

enum class LookupStatus {
    NotOpened,   // the file could not be opened
    Unreadable,  // the line chosen cannot be read clearly (comment, blank, incomplete, cut, over-long),
                 // or the file could not be read
    Unsafe,      // the row chosen has sizes the tool cannot work with: a flash size of 0 or above
                 // 1 MB, a sector size of 0 or above the flash size, a WRT_ATMEL page size
                 // that does not tile a 64 KB bank (0, or not a power of two)
    Found,       // row holds the line chosen
};

// Reads the file to the first data line with codes (manufacturer, device), or
// to the end; with dataLineLimit > 0 also stops once that many data lines were
// read. The line chosen is the last line read. The ff ff row of an unknown
// chip is never Unsafe: its sizes are not used.
LookupStatus lookupTypeRow(const std::string& path, uint16_t manufacturer, uint16_t device,
                           int dataLineLimit, TypeRow& row);

// One data line of the file as a listing shows it: the row when the line
// reads clearly (status Found, or Unsafe for sizes the tool refuses), the
// text of a line that does not (Unreadable: blank, incomplete, cut). A line
// longer than a read is listed in pieces, as the lookup counts it; the
// pieces after the first are marked rest.
struct ListedRow {
    LookupStatus status = LookupStatus::Unreadable;
    TypeRow row;
    std::string text;
    bool rest = false;
};

// Every data line of the file, in order, judged as a lookup would judge it.
// NotOpened when the file cannot be opened, Unreadable when it cannot be
// read to its end; Found otherwise.
LookupStatus listTypeRows(const std::string& path, std::vector<ListedRow>& rows);

}  // namespace veldrune::flash

/*
 * Builds the listings as strings and leaves the printing to the caller. The two drive listings
 * only lay out records gathered beforehand, while the chip listing reads the flash-type file
 * itself and sorts its rows into refused, catch-all, serial, repeated and usable ones. Chip rows
 * go through one line builder, so the heading, the file's rows and the fixed last row share their
 * columns.
 */
#include "app/listings.h"

#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "flash/chip_quirks.h"
#include "flash/type_file.h"

namespace veldrune::app {

namespace {

constexpr uint32_t BANK_SIZE = 0x10000;
constexpr uint32_t ICE_CHIP_SIZE = 0x20000;

// The result is cut at 255 characters, a closing newline included, so text of open length is
// better joined with +. Strings must be passed as c_str().
std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// A size in bytes as KB (or bytes below 1 KB).
std::string sizeText(uint32_t bytes) {
    // Only whole multiples turn into KB: 65536 gives "64 KB", 1536 stays "1536 B".
    if (bytes >= 1024 && bytes % 1024 == 0) return format("%u KB", bytes / 1024);
    return format("%u B", bytes);
}

std::string banksText(uint32_t size) {
    // Rounds up, so a part of a bank counts as one: 0x8000 gives 1 bank, 0x40000 gives 4.
    const uint32_t banks = (size + BANK_SIZE - 1) / BANK_SIZE;
    return format("%s, %u bank%s", sizeText(size).c_str(), banks, banks == 1 ? "" : "s");
}

}  // namespace

std::string kernelDriveListing(const std::vector<platform::KernelDrive>& drives) {
    if (drives.empty()) return "";
    // The example names the first drive, so the empty list has to be handled before front() is
    // called.
    std::string text = "Kernel devices (UR and UW only, e.g. veldrune " + drives.front().device + " ur out.bin):\n";
    for (const platform::KernelDrive& drive : drives)
        text += format("  %-10s %s\n", drive.device.c_str(), drive.model.empty() ? "(model not told)" : drive.model.c_str());
    return text;
}

namespace {

// The legacy channel positions that a drive number names.
int driveNumberOf(const base::DriveEntry& drive) {
    // 0 stands for a drive that no number can name; the listing then says "menu only".
    if (drive.port != 0x1F0 && drive.port != 0x170) return 0;
    // Port 1F0 gives 1 or 2, port 170 gives 3 or 4; a select byte of B0 adds the one. Port 170
    // with B0 is thus drive 4.
    return (drive.port == 0x170 ? 3 : 1) + ((drive.select & 0xFF) == 0xB0 ? 1 : 0);
}

void add(std::string& notes, const std::string& note) { notes += (notes.empty() ? "" : "; ") + note; }

// What the flash layer does for this chip beyond the common sequences.
std::string jedecNotes(const flash::TypeRow& row) {
    const flash::ChipQuirks quirks =
        flash::chipQuirks(static_cast<uint8_t>(row.manufacturer), static_cast<uint8_t>(row.device));
    std::string notes;
    // The first match wins: with an algorithm number of 0 the row is told as page write, whatever
    // its erase quirks say.
    if (flash::algorithmOf(row.algorithmWord) == 0)
        add(notes, "page write of " + sizeText(row.sectorSize) + ", no separate sector erase");
    else if (quirks.has(flash::QUIRK_WHOLE_CHIP_ERASE))
        add(notes, "erased only whole (E and W with /A refused)");
    else if (quirks.has(flash::QUIRK_BLOCK_ERASE_COMMAND))
        add(notes, "block erase of " + sizeText(row.sectorSize) + " (0x50)");
    else
        add(notes, "sector erase of " + sizeText(row.sectorSize));
    // From here on the notes are independent of each other and of the erase note above, so one
    // chip can collect several.
    if (quirks.has(flash::QUIRK_BOOT_BLOCK_LOCK)) add(notes, "C reports and unlocks its boot blocks");
    if (quirks.has(flash::QUIRK_PROTECTION_FLAG)) add(notes, "C reports its protection flag");
    if (quirks.has(flash::QUIRK_EXTRA_ID_READS)) add(notes, "ID read again at 4, 8 and 12");
    if (quirks.has(flash::QUIRK_EXTRA_POLL_READ)) add(notes, "one more read in the ready poll");
    if (quirks.has(flash::QUIRK_ERASE_SPINNER)) add(notes, "alternate command addresses");
    if (quirks.has(flash::QUIRK_PAGE_VERIFY)) add(notes, "page verify");
    if (quirks.has(flash::QUIRK_COMPLEMENT_ADDRESS)) add(notes, "byte verify");
    return notes;
}

std::string chipLine(const std::string& name, const std::string& codes, const std::string& size,
                     const std::string& algorithm, const std::string& notes) {
    // The widths are minimums: a longer value is not cut but pushes the columns after it to the
    // right.
    return format("%-13s %-6s %-17s %-9s %s\n", name.c_str(), codes.c_str(), size.c_str(), algorithm.c_str(),
                  notes.c_str());
}

}  // namespace

std::string driveListing(const discovery::DriveList& drives) {
    std::string text;
    for (unsigned i = 0; i < drives.count; ++i) {
        const base::DriveEntry& drive = drives.entries[i];
        const int number = driveNumberOf(drive);
        const std::string given = number ? format("drive %d", number) : "menu only";
        text += format("%u: %-22s port %x, Master/Slave: %x  %-9s  %s-style", i + 1, drive.name.c_str(),
                       static_cast<unsigned>(drive.port), static_cast<unsigned>(drive.select & 0xFF), given.c_str(),
                       drive.sataStyle != 0 ? "SATA" : "IDE");
        // models runs parallel to entries, so readDriveModels has to fill it before this call. The
        // model is joined outside format and so is not cut.
        text += drives.models[i].empty() ? "  (model not told)\n" : "  " + drives.models[i] + "\n";
    }
    if (drives.notListed > 0)
        text += format("%u more drive(s) found; the menu lists the first %d.\n", drives.notListed, discovery::MAX_DRIVES);
    return text;
}

ChipListing chipListing(const std::string& typeFilePath) {
    ChipListing listing;
    std::vector<flash::ListedRow> rows;
    const flash::LookupStatus status = flash::listTypeRows(typeFilePath, rows);
    // Only a file that did not open ends here, with read still false. After any other status the
    // rows gathered so far are listed and the status is looked at again at the end.
    if (status == flash::LookupStatus::NotOpened) {
        listing.text = "veldrune.typ cannot be opened: " + typeFilePath + "\n";
        return listing;
    }
    listing.text = "Flash chips of " + typeFilePath + ":\n";
    listing.text += chipLine("chip", "ID", "size", "algorithm", "what the tool knows");
    // Holds the full 16-bit codes, though the ID column shows only their low bytes.
    std::set<std::pair<uint16_t, uint16_t>> seen;
    for (size_t i = 0; i < rows.size(); ++i) {
        const flash::ListedRow& listed = rows[i];
        if (listed.rest) continue;
        if (listed.status == flash::LookupStatus::Unreadable) {
            // Blank lines are passed over silently; other unreadable ones are shown as they stand.
            if (listed.text.find_first_not_of(" \t\v\f") == std::string::npos) continue;
            listing.text += "  a line that cannot be read, never used: " + listed.text + "\n";
            continue;
        }
        const flash::TypeRow& row = listed.row;
        // Serial rows are known by position alone, the first two entries of rows. Entries skipped
        // above count too, so the index must not be replaced by a count of printed lines.
        const bool serial = i < 2;
        const bool unknown = (row.manufacturer & 0xFF) == 0xFF && (row.device & 0xFF) == 0xFF;
        const std::string codes = serial ? "serial" : format("%02x %02x", row.manufacturer & 0xFF, row.device & 0xFF);
        std::string notes;
        // Tested first, so bad sizes are reported even on a serial or catch-all row.
        if (listed.status == flash::LookupStatus::Unsafe) {
            notes = "refused: sizes the tool cannot work with";
        } else if (unknown) {
            notes = "any chip the file does not name: refused (fail to identify)";
        } else if (serial) {
            notes = "sector erase of " + sizeText(row.sectorSize) +
                    (i == 0 ? "; SST serial flash (/SST, the default)" : "; ST Micron serial flash (/ST)");
        } else if (!seen.insert({row.manufacturer, row.device}).second) {
            // The insert sits in the condition, so only rows that get this far claim their codes;
            // a refused row does not make a later one with the same codes count as a repeat.
            notes = "never used: an earlier row has these codes";
        } else {
            notes = jedecNotes(row);
        }
        listing.text += chipLine(row.chipName, codes, unknown ? "-" : banksText(row.flashSize),
                                 serial ? "serial" : row.algorithmWord, notes);
    }
    // Added by hand in the same columns; its size prints as "128 KB, 2 banks".
    listing.text += chipLine("ICE28LF010", "none", banksText(ICE_CHIP_SIZE), "own",
                             "never identified, not in the file: SR and SW only");
    listing.read = status == flash::LookupStatus::Found;
    if (!listing.read) listing.text += "veldrune.typ could not be read to its end\n";
    return listing;
}

}  // namespace veldrune::app

/*
 * Tracks how far a change of the flash has come and words it as the one line a stopped run prints.
 * Erasing and writing widen a single range and move the stage on; describeFlashChange then reads
 * the stage, range and bank and appends the ready-made command in `again`. The other functions
 * work on argument lists: they return changed copies with option words added or dropped, and
 * joined turns such a list into a command line with quotes where needed.
 */
#include "commands/recovery/flash_change.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace veldrune::commands {

namespace {

// Compares without regard to case, so "/o" matches "/O". The casts are needed because toupper is
// undefined for negative char values.
bool sameWord(const std::string& a, const char* b) {
    const std::string bs(b);
    return a.size() == bs.size() &&
           std::equal(a.begin(), a.end(), bs.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

std::string quoted(const std::string& word) {
    // An empty word is quoted too, as '', or it would vanish from the line.
    const bool plain = !word.empty() && word.find_first_of(" \t'\"\\$`*?;&|<>()") == std::string::npos;
    if (plain) return word;
    std::string out = "'";
    // A single quote cannot stand inside single quotes: the string is closed, an escaped quote
    // added and the string opened again, so fw's becomes 'fw'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string joined(const std::vector<std::string>& words) {
    std::string line = "veldrune";
    for (const std::string& w : words) line += " " + quoted(w);
    return line;
}

// Turns the half-open range into one that names its last address: 20000h and 40000h give
// "20000-3FFFF". An empty range shows its start twice.
std::string hexRange(uint32_t start, uint32_t end) {
    char text[40];
    std::snprintf(text, sizeof text, "%05X-%05X", static_cast<unsigned>(start),
                  static_cast<unsigned>(end > start ? end - 1 : start));
    return text;
}

}  // namespace

// In the Untouched stage the old start and end mean nothing (finished leaves them as they were),
// so they are replaced, not widened. Callers must therefore set the new stage only after this
// call.
void FlashChange::grow(uint32_t from, uint32_t to) {
    start = stage == Stage::Untouched ? from : std::min(start, from);
    end = stage == Stage::Untouched ? to : std::max(end, to);
}

void FlashChange::erasing(uint32_t from, uint32_t to) {
    // An erase over everything changed so far (a restart) leaves nothing
    // written; one beside banks already written (the next bank's sectors)
    // leaves the flash partly written.
    const bool coversAll = stage == Stage::Untouched || (from <= start && to >= end);
    grow(from, to);
    // With 20000-2FFFF being written, an erase of 30000-3FFFF keeps the stage at Writing, while an
    // erase of 20000-3FFFF covers the whole range and goes back to Erasing.
    if (coversAll || stage != Stage::Writing) stage = Stage::Erasing;
}

void FlashChange::writing(uint32_t bankAddress) {
    grow(bankAddress, bankAddress + 0x10000);
    stage = Stage::Writing;
    // A bank is 64 KB, so address 20000h is bank 2.
    bank = bankAddress >> 16;
}

std::string describeFlashChange(const FlashChange& change) {
    std::string what;
    // Untouched and Refused return at once, because the warning and the command added below apply
    // only to a flash that may have changed.
    switch (change.stage) {
    case FlashChange::Stage::Untouched:
        return "";
    case FlashChange::Stage::Erasing:
        what = "The flash is erased or partly erased at " + hexRange(change.start, change.end) + ".";
        break;
    case FlashChange::Stage::Writing:
        what = "The flash is partly written: the write of " + hexRange(change.start, change.end) +
               " stopped in bank " + std::to_string(change.bank) + ".";
        break;
    case FlashChange::Stage::Sector:
        what = "The flash is partly written: sector " + hexRange(change.start, change.end) +
               " may be erased or half written; the sectors before it that differed hold the image, the rest is "
               "as it was.";
        break;
    case FlashChange::Stage::Sectors:
        what = "The flash is partly written: the sectors that differed are written up to " +
               hexRange(change.start, change.end).substr(6) + "; the rest is as it was.";
        break;
    case FlashChange::Stage::Committing:
        what = "The flash is in an unknown state: the drive was copying its DRAM into it.";
        break;
    case FlashChange::Stage::Refused:
        return "The flash is unchanged: the drive refused to copy its DRAM into it.";
    }
    what += " Do not switch the drive off or restart it before a write succeeds.";
    if (change.opcInFile) what += " pwrcur.bin holds the OPC area.";
    if (!change.again.empty()) what += " Write it again with: " + change.again;
    return what;
}

std::vector<std::string> withOpcFromFile(const std::vector<std::string>& arguments) {
    std::vector<std::string> words;
    bool hasF = false;
    // The whole line is searched first, since an /F may stand anywhere, also before the /O.
    for (const std::string& w : arguments) hasF = hasF || sameWord(w, "/F");
    for (size_t i = 0; i < arguments.size(); ++i) {
        words.push_back(arguments[i]);
        // /O takes the two words after it, start and length, so /F goes behind them: "/O 1F000
        // 1000 fw.hex" becomes "/O 1F000 1000 /F fw.hex". With fewer than two words after /O
        // nothing is added.
        if (!hasF && sameWord(arguments[i], "/O") && i + 2 < arguments.size()) {
            words.push_back(arguments[i + 1]);
            words.push_back(arguments[i + 2]);
            words.push_back("/F");
            i += 2;
        }
    }
    return words;
}

namespace {

// The arguments without an option word (no file of the list is such a word).
std::vector<std::string> withoutOption(const std::vector<std::string>& arguments, const char* option) {
    std::vector<std::string> words;
    for (const std::string& w : arguments)
        if (!sameWord(w, option)) words.push_back(w);
    return words;
}

}  // namespace

std::vector<std::string> withoutAutoPage(const std::vector<std::string>& arguments) {
    return withoutOption(arguments, "/U");
}

std::vector<std::string> withoutDifferential(const std::vector<std::string>& arguments) {
    return withoutOption(arguments, "/D");
}

namespace {

// The arguments with the option after the command word (W or SW).
std::vector<std::string> withOptionAfterCommand(const std::vector<std::string>& arguments, const char* option) {
    std::vector<std::string> words;
    bool added = false;
    for (const std::string& w : arguments) {
        words.push_back(w);
        // Only the first command word counts; a later argument that is also "w", such as a file
        // name, gets no option. Without a command word the list comes back unchanged.
        if (!added && (sameWord(w, "W") || sameWord(w, "SW"))) {
            words.push_back(option);
            added = true;
        }
    }
    return words;
}

}  // namespace

std::vector<std::string> withUnlock(const std::vector<std::string>& arguments) {
    for (const std::string& w : arguments)
        if (sameWord(w, "/C")) return arguments;
    return withOptionAfterCommand(arguments, "/C");
}

std::vector<std::string> withSerialSectors(const std::vector<std::string>& arguments, bool st) {
    std::vector<std::string> words;
    for (const std::string& w : arguments)
        if (!sameWord(w, "/ST") && !sameWord(w, "/SST")) words.push_back(w);
    // Both options were dropped first, so /ST appears once however the line spelled it before.
    return st ? withOptionAfterCommand(words, "/ST") : words;
}

std::string repeatCommand(const std::vector<std::string>& arguments, bool opcInFile) {
    return joined(opcInFile ? withOpcFromFile(arguments) : arguments);
}

std::string otherCommand(const std::vector<std::string>& arguments, const char* own,
                         const std::vector<std::string>& words) {
    std::vector<std::string> line;
    for (const std::string& w : arguments) {
        // The command word and everything after it are dropped; only what stands before it, such
        // as the drive number, is kept for the new command.
        if (sameWord(w, own)) break;
        line.push_back(w);
    }
    line.insert(line.end(), words.begin(), words.end());
    return joined(line);
}

std::string writeBackupCommand(const std::vector<std::string>& arguments, const std::string& backup) {
    // The placeholder is added after joining, because quoted would put it in quotes for its blanks
    // and angle brackets.
    if (backup.empty()) return otherCommand(arguments, "E", {"w"}) + " <your backup of this flash>";
    return otherCommand(arguments, "E", {"w", backup});
}

}  // namespace veldrune::commands

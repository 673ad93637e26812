/*
 * Keeps the record of a flash change in a text file that outlives a power cut, and explains it to
 * the next run. Journal holds the record in memory and writes the whole file again at each change;
 * readJournal parses it back. Each line is a key, a space and an escaped value. The steps are
 * plain texts that double as data: describeState, sectorsLeftUnfinished and finishingArguments
 * work out from their wording and order what the flash holds and which command finishes the job,
 * so the functions that build steps and those that read them must change together.
 */
#include "commands/recovery/journal.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/recovery/flash_change.h"
#include "platform/console.h"
#include "platform/files.h"

namespace veldrune::commands {

namespace {

// A value keeps every byte: a line end and the backslash are escaped.
std::string escaped(const std::string& text) {
    // Without this a line end inside a value would start a new journal line, and readJournal would
    // reject the file or read a false key.
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

std::string unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        // The pair is consumed together, so an escaped backslash followed by the letter n comes
        // back as those two characters and not as a line end.
        const char next = text[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

bool plainWord(const std::string& word) {
    if (word.empty()) return false;
    for (char c : word) {
        // This is a list of what may stay bare, so a character not thought of here, including
        // bytes above 7F, leads to quotes.
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           std::string_view("-_./:=@%+,").find(c) != std::string_view::npos;
        if (!plain) return false;
    }
    return true;
}

std::string quotedWord(const std::string& word) {
    if (plainWord(word)) return word;
    bool control = false;
    // Control characters would act on the terminal when the line is printed, so such a word takes
    // the $'...' form, in which a tab shows as \x09. The other words get ordinary single quotes.
    for (char c : word) control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    std::string out = control ? "$'" : "'";
    for (char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        if (!control) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        else if (byte < 0x20 || byte == 0x7F) {
            // Two digits are always written, so a hex digit that follows in the word is not taken
            // into the escape.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else if (c == '\'' || c == '\\') out += std::string("\\") + c;
        else out += c;
    }
    return out + "'";
}

// `to` is the address after the range and must lie above `from`: 23000h and 24000h give
// "23000-23FFF". sectorOfStep undoes this by adding 1 to the last address.
std::string rangeText(uint32_t from, uint32_t to) {
    char text[40];
    std::snprintf(text, sizeof text, "%05X-%05X", static_cast<unsigned>(from), static_cast<unsigned>(to - 1));
    return text;
}

// Tests both ends of the step: "sector 23000-23FFF begun" matches " begun" but not " written".
bool isSectorStep(const std::string& step, const char* what) {
    const std::string tail(what);
    return step.rfind("sector ", 0) == 0 && step.size() > tail.size() &&
           step.compare(step.size() - tail.size(), tail.size(), tail) == 0;
}

// The range of a "sector 23000-23FFF ..." step; {0, 0} when it has none.
std::pair<uint32_t, uint32_t> sectorOfStep(const std::string& step) {
    unsigned from = 0;
    unsigned last = 0;
    // {0, 0} can serve as "none" because the end of a real range lies above its start.
    if (std::sscanf(step.c_str(), "sector %x-%x", &from, &last) != 2 || last < from) return {0, 0};
    return {from, last + 1};
}

// A pass of /D: the sectors written, and the one left half done.
std::string describeSectorPass(const JournalRecord& r) {
    // The open sectors come from the same steps that are counted below, so a sector noted as begun
    // but not as written is named as doubtful and left out of the count.
    const std::vector<std::pair<uint32_t, uint32_t>> unfinished = sectorsLeftUnfinished(r);
    size_t written = 0;
    bool inPass = false;
    for (const std::string& step : r.steps) {
        if (step == SECTOR_BY_SECTOR_STEP) {
            inPass = true;
            // Another pass starts its count at zero, so only sectors of the last pass are
            // reported.
            written = 0;
        } else if (inPass && isSectorStep(step, " written")) {
            ++written;
        }
    }
    std::string state = "the flash was being written sector by sector (/D: only the sectors that differ)";
    for (const auto& [from, to] : unfinished) state += "; sector " + rangeText(from, to) + " may be erased or half written";
    state += "; " + std::to_string(written) + (written == 1 ? " sector" : " sectors") +
             " written and verified; the rest is as it was before the run";
    return state;
}

std::string describeState(const JournalRecord& r) {
    std::vector<std::string> banks;
    // What the last pass began with: "" (nothing noted), the erase, or the
    // writing of a chip that is not erased first.
    std::string began;
    // This step outweighs all others wherever it stands: once the drive copies by itself, the
    // notes about banks no longer tell what the flash holds.
    for (const std::string& step : r.steps)
        if (step == "copy sent")
            return "state unknown: the drive's firmware was copying the new image from its memory into the flash";
    std::string alsoErased;
    for (const std::string& step : r.steps) {
        // The match is on the start of the step, so "also erased ..." does not count as a new
        // beginning and goes to the branch below, which adds its range to the list.
        if (step.rfind("erased", 0) == 0 || step == PAGE_BY_PAGE_STEP || step == SECTOR_BY_SECTOR_STEP) {
            // A restart begins again: what was written before is gone or
            // being replaced.
            began = step;
            alsoErased.clear();
            banks.clear();
        }
        else if (step.rfind("also erased ", 0) == 0) alsoErased += ", " + step.substr(12);
        else if (step.rfind("bank ", 0) == 0) banks.push_back(step.substr(5, step.find(' ', 5) - 5));
    }
    if (began == SECTOR_BY_SECTOR_STEP) return describeSectorPass(r);
    // The journal is started before the first erase, so a journal without steps cannot rule out
    // that the erase had begun.
    if (began.empty() && banks.empty())
        return "the erase may have begun: the flash may hold the old contents, part of them, or nothing usable";
    std::string state = "the flash was being changed";
    std::string rest = "the rest may be erased or half written";
    // The bare word stands for the whole chip, as erasedStep writes it. With a range, "erased
    // 20000-2FFFF" followed by "also erased 30000-3FFFF" reads "erased at 20000-2FFFF,
    // 30000-3FFFF".
    if (began == "erased") state = "the flash was erased";
    else if (began.rfind("erased ", 0) == 0) state = "the flash was erased at " + began.substr(7) + alsoErased;
    else if (began == PAGE_BY_PAGE_STEP) {
        state = "the flash was being written page by page (this chip is not erased first)";
        rest = "the rest may hold the old contents or half-written pages";
    }
    // A pass that noted its beginning but no bank gets this shorter ending, without a list.
    if (banks.empty()) return state + "; no bank was written yet";
    std::string list;
    for (const std::string& b : banks) list += (list.empty() ? "" : ", ") + b;
    return state + (banks.size() == 1 ? "; bank " : "; banks ") + list + " written and verified; " + rest;
}

}  // namespace


std::string sectorBegunStep(uint32_t from, uint32_t to) { return "sector " + rangeText(from, to) + " begun"; }
std::string sectorWrittenStep(uint32_t from, uint32_t to) { return "sector " + rangeText(from, to) + " written"; }

// Replays the steps in order: "begun" opens a sector and "written" closes it. If 23000-23FFF was
// begun and written and 24000-24FFF only begun, the result is 24000-24FFF alone.
std::vector<std::pair<uint32_t, uint32_t>> sectorsLeftUnfinished(const JournalRecord& record) {
    std::vector<std::pair<uint32_t, uint32_t>> open;
    for (const std::string& step : record.steps) {
        // Any pass that began anew (a whole write, or another /D pass) knows
        // nothing of the sectors before it.
        if (step == SECTOR_BY_SECTOR_STEP || step.rfind("erased", 0) == 0 || step == PAGE_BY_PAGE_STEP) open.clear();
        const std::pair<uint32_t, uint32_t> sector = sectorOfStep(step);
        // Steps of other kinds have no sector range and end here.
        if (sector.second == 0) continue;
        if (isSectorStep(step, " begun")) open.push_back(sector);
        // Every equal entry is removed, so a sector begun twice and then written is closed as
        // well.
        if (isSectorStep(step, " written")) std::erase(open, sector);
    }
    return open;
}

std::string erasedStep(uint32_t from, uint32_t to, uint32_t flashSize) {
    // describeState tells a whole erase from a partial one by this wording, so a range that covers
    // the chip must not be spelled out.
    if (from == 0 && to >= flashSize) return "erased";
    return "erased " + rangeText(from, to);
}

std::string alsoErasedStep(uint32_t from, uint32_t to) { return "also erased " + rangeText(from, to); }

// Rebuilds the command from what the interrupted run learned, not just from what the user typed:
// each noted step adds or drops the option it stands for.
std::vector<std::string> finishingArguments(const JournalRecord& record) {
    const bool noAutoPage = std::find(record.steps.begin(), record.steps.end(), NO_AUTO_PAGE_STEP) != record.steps.end();
    std::vector<std::string> arguments = noAutoPage ? withoutAutoPage(record.arguments) : record.arguments;
    // The steps are applied in the order they were noted, so when both serial sector sizes occur,
    // the later one decides about /ST.
    for (const std::string& step : record.steps) {
        if (step == SERIAL_4K_STEP) arguments = withSerialSectors(arguments, false);
        if (step == SERIAL_64K_STEP) arguments = withSerialSectors(arguments, true);
        if (step == WHOLE_WRITE_STEP) arguments = withoutDifferential(arguments);
    }
    // /F is added only when the record names a file with the OPC area; without one the arguments
    // stay as they are.
    return record.opcFile.empty() ? arguments : withOpcFromFile(arguments);
}

std::string shellQuoted(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + quotedWord(w);
    return line;
}

// *record is filled only for Valid; with any other result the caller's record is untouched.
// Untrusted and Unreadable are kept apart: the first is about the file itself or reading it, the
// second about its contents.
JournalFound readJournal(const std::string& path, JournalRecord* record, std::string* err) {
    struct stat st {};
    // lstat does not follow a link, so a link with this name is itself examined below, even if its
    // target is gone.
    if (::lstat(path.c_str(), &st) != 0) return JournalFound::None;
    // Only a file of ours is believed; a FIFO or a device is never opened.
    const std::string untrusted = platform::untrustedReason(path);
    if (!untrusted.empty()) {
        *err = untrusted;
        return JournalFound::Untrusted;
    }
    std::vector<uint8_t> bytes;
    // At most 1 MiB is asked for. A read that fails without a message counts as no journal.
    if (!platform::readFile(path, 1 << 20, &bytes, err, false)) {
        if (err->empty()) return JournalFound::None;
        return JournalFound::Untrusted;
    }
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    if (!std::getline(in, line) || line != JOURNAL_FORMAT) {
        *err = "its first line is not \"" + std::string(JOURNAL_FORMAT) + "\"";
        return JournalFound::Unreadable;
    }
    JournalRecord r;
    int number = 1;
    while (std::getline(in, line)) {
        ++number;
        // Only the first space separates, so a value may contain blanks. A line without a space is
        // all key and has an empty value.
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : unescaped(line.substr(space + 1));
        // The keys arg, image and step add to their lists in file order; for the others a repeated
        // line replaces the earlier value. One unknown key, or an empty line, makes the whole file
        // unreadable.
        if (key == "started") r.started = value;
        else if (key == "drive") r.drive = value;
        else if (key == "chip") r.chip = value;
        else if (key == "folder") r.folder = value;
        else if (key == "arg") r.arguments.push_back(value);
        else if (key == "image") r.images.push_back(value);
        else if (key == "backup") r.backup = value;
        else if (key == "opc") r.opcFile = value == "none" ? "" : value;
        else if (key == "step") r.steps.push_back(value);
        else if (key == "ended") r.ended = value;
        else {
            *err = "line " + std::to_string(number) + " is not a journal line";
            return JournalFound::Unreadable;
        }
    }
    // Without arguments there is no command to offer for finishing the job, so such a record is of
    // no use even if each line was valid.
    if (r.arguments.empty() || r.drive.empty()) {
        *err = "it names no command";
        return JournalFound::Unreadable;
    }
    *record = r;
    return JournalFound::Valid;
}

void printInterruptedRun(platform::Platform& io, const JournalRecord& r) {
    platform::print(io, "\n*** An earlier run did not finish: veldrune %s\n", shellQuoted(r.arguments).c_str());
    platform::print(io, "    started %s on %s, chip %s", r.started.c_str(), r.drive.c_str(), r.chip.c_str());
    // `ended` is written only when a run gets to report its own failure, so an empty value means
    // it was cut off before that.
    if (!r.ended.empty()) platform::print(io, ", ended with %s", r.ended.c_str());
    else platform::print(io, ", stopped without a word (power cut, crash or kill)");
    platform::print(io, "\n    Flash: %s.\n", describeState(r).c_str());
    if (r.backup.empty()) platform::print(io, "    No backup of the flash was made by that run.\n");
    else platform::print(io, "    The flash as it was before: %s\n", r.backup.c_str());
    if (!r.opcFile.empty()) platform::print(io, "    The OPC area as it was before: %s\n", r.opcFile.c_str());
    platform::print(io, "    Do not power off or reboot the drive. To finish the job, run:\n");
    // This line can differ from the one printed at the top, which shows the command as it was
    // given.
    platform::print(io, "    veldrune %s\n", shellQuoted(finishingArguments(r)).c_str());
    // The folder is passed as a list of one word to get the same quoting as the command.
    if (!r.folder.empty()) platform::print(io, "    in the folder %s\n", shellQuoted({r.folder}).c_str());
}

// The result tells whether the first write reached the file. The journal is active even if it did
// not, so the caller must stop on false before it touches the flash.
bool Journal::begin(const std::string& path, const JournalRecord& record) {
    path_ = path;
    record_ = record;
    active_ = true;
    return write();
}

void Journal::step(const std::string& text) {
    if (!active_) return;
    // The text stays in record_, so each later write carries it too.
    record_.steps.push_back(text);
    write();
}

void Journal::ended(const std::string& how) {
    if (!active_) return;
    record_.ended = how;
    write();
    // The file stays for the next run to find. From here on step and finished do nothing, so a
    // late call cannot remove it.
    active_ = false;
}

void Journal::finished() {
    if (!active_) return;
    ::unlink(path_.c_str());
    // The folder is synced after the unlink, so that a power cut does not bring back the journal
    // of a finished run.
    platform::syncFolderOf(path_);
    active_ = false;
}

// The whole journal, written anew under a temporary name and renamed over the
// old one, so that a cut leaves the old or the new journal whole.
bool Journal::write() {
    // readJournal compares the first line with this exact text. Empty optional values are left
    // out, while the opc line is written each time, with "none" for no file.
    std::string text = std::string(JOURNAL_FORMAT) + "\n";
    text += "started " + escaped(record_.started) + "\n";
    text += "drive " + escaped(record_.drive) + "\n";
    text += "chip " + escaped(record_.chip) + "\n";
    if (!record_.folder.empty()) text += "folder " + escaped(record_.folder) + "\n";
    for (const std::string& a : record_.arguments) text += "arg " + escaped(a) + "\n";
    for (const std::string& image : record_.images) text += "image " + escaped(image) + "\n";
    if (!record_.backup.empty()) text += "backup " + escaped(record_.backup) + "\n";
    text += "opc " + (record_.opcFile.empty() ? std::string("none") : escaped(record_.opcFile)) + "\n";
    for (const std::string& s : record_.steps) text += "step " + escaped(s) + "\n";
    if (!record_.ended.empty()) text += "ended " + escaped(record_.ended) + "\n";

    std::string err;
    return platform::replaceFile(path_, text.data(), text.size(), platform::FileUse::Private, &err);
}

}  // namespace veldrune::commands

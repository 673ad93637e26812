/*
 * Keeps a text record of one flash-changing run, and turns a record left behind into advice for
 * the user. On the writing side, begin stores the record and turns the journal on, step adds to
 * it, and each of these rewrites the whole file from the copy in memory. Then either ended leaves
 * the file in place with a reason, or finished removes it. On the reading side, readJournal parses
 * the file back into a JournalRecord, from which printInterruptedRun derives the state of the
 * flash and the command to run next.
 */
#include "commands/journal.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "commands/flash_change.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

std::string joined(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    return line;
}

// A value may hold any byte but a line end.
std::string clean(const std::string& text) {
    std::string out;
    // A line end inside a value would start a new line on reading, whose first word is hardly a
    // known key, and readJournal would then reject the whole journal.
    for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

// Works from the step texts alone, so their wording matters: "copy sent" and "erased" must match
// exactly, and a written bank must start with "bank " followed by its number.
std::string describeState(const JournalRecord& r) {
    std::vector<std::string> banks;
    bool erased = false;
    // This step outweighs all others wherever it stands in the list, so it is looked for before
    // any bank is collected.
    for (const std::string& step : r.steps)
        if (step == "copy sent")
            return "state unknown: the drive's firmware was copying the new image from its memory into the flash";
    // The bank number is the text between the fifth character and the next space: "bank 12
    // written" gives "12". The steps "bank 0 written", "erased", "bank 1 written" leave only bank
    // 1 in the list.
    for (const std::string& step : r.steps) {
        if (step == "erased") {
            // A restart erases again: what was written before is gone.
            erased = true;
            banks.clear();
        }
        else if (step.rfind("bank ", 0) == 0) banks.push_back(step.substr(5, step.find(' ', 5) - 5));
    }
    // No known step was recorded. As a step is noted only once it is complete, an erase may still
    // have been under way.
    if (!erased && banks.empty())
        return "the erase may have begun: the flash may hold the old contents, part of them, or nothing usable";
    std::string state = erased ? "the flash was erased" : "the flash was being changed";
    if (banks.empty()) return state + "; no bank was written yet";
    std::string list;
    for (const std::string& b : banks) list += (list.empty() ? "" : ", ") + b;
    return state + (banks.size() == 1 ? "; bank " : "; banks ") + list +
           " written and verified; the rest may be erased or half written";
}

}  // namespace

std::vector<std::string> finishingArguments(const JournalRecord& record) {
    return record.opcSaved ? withOpcFromFile(record.arguments) : record.arguments;
}

// Fills err only for Unreadable and record only for Valid; in the other cases the caller's record
// stays as it was.
JournalFound readJournal(JournalRecord* record, std::string* err) {
    // A FIFO or a device of that name would hold the run in its open or read
    // for ever: it is no journal, and it is not opened.
    std::error_code ec;
    // The error_code form does not throw. A name that does not exist passes the test below and
    // ends as None when the open fails.
    const std::filesystem::file_status status = std::filesystem::status(JOURNAL_FILE, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        *err = "it is not an ordinary file";
        return JournalFound::Unreadable;
    }
    std::ifstream in(JOURNAL_FILE, std::ios::binary);
    if (!in) return JournalFound::None;
    std::string line;
    if (!std::getline(in, line) || line != JOURNAL_FORMAT) {
        *err = "its first line is not \"" + std::string(JOURNAL_FORMAT) + "\"";
        return JournalFound::Unreadable;
    }
    JournalRecord r;
    bool haveCommand = false;
    int number = 1;
    while (std::getline(in, line)) {
        ++number;
        // Only the first space separates, so values keep their own: "step bank 2 written" gives
        // the key "step" and the value "bank 2 written". A line without a space is all key with an
        // empty value.
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "started") r.started = value;
        else if (key == "drive") r.drive = value;
        else if (key == "chip") r.chip = value;
        else if (key == "command") {
            std::istringstream words(value);
            for (std::string w; words >> w;) r.arguments.push_back(w);
            haveCommand = true;
        } else if (key == "image") r.images.push_back(value);
        else if (key == "backup") r.backup = value;
        else if (key == "opc" && (value == "pwrcur.bin" || value == "none")) r.opcSaved = value == "pwrcur.bin";
        else if (key == "step") r.steps.push_back(value);
        else if (key == "ended") r.ended = value;
        else {
            *err = "line " + std::to_string(number) + " is not a journal line";
            return JournalFound::Unreadable;
        }
    }
    // A command line with nothing but blanks after the key yields no arguments and is refused too,
    // since there would be nothing to tell the user to run.
    if (!haveCommand || r.arguments.empty()) {
        *err = "it names no command";
        return JournalFound::Unreadable;
    }
    *record = r;
    return JournalFound::Valid;
}

void printInterruptedRun(platform::Platform& io, const JournalRecord& r) {
    platform::print(io, "\n*** An earlier run did not finish: veldrune %s\n", joined(r.arguments).c_str());
    platform::print(io, "    started %s on %s, chip %s", r.started.c_str(), r.drive.c_str(), r.chip.c_str());
    if (!r.ended.empty()) platform::print(io, ", ended with %s", r.ended.c_str());
    else platform::print(io, ", stopped without a word (power cut, crash or kill)");
    platform::print(io, "\n    Flash: %s.\n", describeState(r).c_str());
    if (r.backup.empty()) platform::print(io, "    No backup of the flash was made by that run.\n");
    else platform::print(io, "    The flash as it was before: %s\n", r.backup.c_str());
    if (r.opcSaved) platform::print(io, "    The OPC area as it was before: pwrcur.bin\n");
    platform::print(io, "    Do not power off or reboot the drive. To finish the job, run:\n");
    platform::print(io, "    veldrune %s\n", joined(finishingArguments(r)).c_str());
}

// The journal counts as active even when this first write fails, so a later step tries the file
// again with the full record.
bool Journal::begin(const JournalRecord& record) {
    record_ = record;
    active_ = true;
    return write();
}

void Journal::step(const std::string& text) {
    if (!active_) return;
    record_.steps.push_back(text);
    write();
}

// Turning the journal off keeps the file: a later call of finished does nothing and cannot remove
// the record of a failed run.
void Journal::ended(const std::string& how) {
    if (!active_) return;
    record_.ended = how;
    write();
    active_ = false;
}

void Journal::finished() {
    if (!active_) return;
    std::remove(JOURNAL_FILE);
    active_ = false;
}

// The whole journal, written anew under a temporary name and renamed over the
// old one, so that a cut leaves the old or the new journal whole.
bool Journal::write() {
    std::string text = std::string(JOURNAL_FORMAT) + "\n";
    text += "started " + clean(record_.started) + "\n";
    text += "drive " + clean(record_.drive) + "\n";
    text += "chip " + clean(record_.chip) + "\n";
    text += "command " + clean(joined(record_.arguments)) + "\n";
    for (const std::string& image : record_.images) text += "image " + clean(image) + "\n";
    if (!record_.backup.empty()) text += "backup " + clean(record_.backup) + "\n";
    text += std::string("opc ") + (record_.opcSaved ? "pwrcur.bin" : "none") + "\n";
    for (const std::string& s : record_.steps) text += "step " + clean(s) + "\n";
    if (!record_.ended.empty()) text += "ended " + clean(record_.ended) + "\n";

    const std::string temporary = std::string(JOURNAL_FILE) + ".tmp";
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // The order matters: fflush hands the buffered text to the kernel, fsync puts it on the disk,
    // and only then may the rename make it the journal. The call stands left of "&& ok" so that it
    // runs even after an earlier failure; otherwise the file could stay open.
    ok = std::fflush(out) == 0 && ok;
    ok = ::fsync(::fileno(out)) == 0 && ok;
    ok = std::fclose(out) == 0 && ok;
    if (ok) ok = std::rename(temporary.c_str(), JOURNAL_FILE) == 0;
    // Only the temporary file goes; the journal written before keeps its last good state.
    if (!ok) std::remove(temporary.c_str());
    return ok;
}

}  // namespace veldrune::commands

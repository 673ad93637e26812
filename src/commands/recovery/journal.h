// The journal of a flash-changing run. Before its first erase a W, E or SW
// writes the journal of its drive and chip into the state folder
// (state_folder.h), flushed to disk: the drive, the chip, the folder it runs
// in, the command line one argument per line, the image files with their
// sizes and sums, the backup by its full path, where the OPC area was saved,
// then one line per step as it completes. A run that ends by a failure or a
// break adds an "ended" line; only a success removes the file, and a run only
// ever replaces or removes the journal of its own drive. Every run, whatever
// its command and its folder, reads all journals first and says what was
// interrupted, what the flash holds as far as the journal knows, where the
// backup and the OPC area are, and the command that finishes the job.
//
// The file is text, one "key value" line each, the first line the format
// name; a file without it, or with a line this tool does not know, is not a
// journal of this tool. One that is a link or no ordinary file, that another
// user owns, or that others may write to is not trusted: it is reported and
// never acted on.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace veldrune::commands {

constexpr const char* JOURNAL_FORMAT = "veldrune-journal 2";
constexpr const char* JOURNAL_EXTENSION = ".jnl";

struct JournalRecord {
    std::string started;      // local time text of the start, without newline
    std::string drive;        // "port 1f0 select a0", or the kernel device
    std::string chip;
    std::string folder;       // the working folder of the run
    std::vector<std::string> arguments;  // the command line after the program's name
    std::vector<std::string> images;     // "name size sum"
    std::string backup;       // full path of the backup of the flash as it was; empty: none
    std::string opcFile;      // full path of the pwrcur.bin that holds the OPC area; empty: none
    std::vector<std::string> steps;
    std::string ended;        // how the run ended, when it ended by itself
};

// Unreadable: ours but no journal of this tool; Untrusted: not ours.
enum class JournalFound { None, Valid, Unreadable, Untrusted };

// The step of a run whose controller never asked for the page of an auto page
// write: the line that finishes it is given without /U.
inline constexpr const char* NO_AUTO_PAGE_STEP = "no auto page write";

// The step of a write whose erase took [from, to) of a flash of flashSize
// bytes: "erased" for the whole chip, else "erased 20000-3FFFF".
std::string erasedStep(uint32_t from, uint32_t to, uint32_t flashSize);
// The step of a later erase in the same pass, of the next bank's sectors:
// "also erased 30000-3FFFF".
std::string alsoErasedStep(uint32_t from, uint32_t to);
// The step of a write to a chip that is not erased first (page-write and
// serial parts): each page is replaced as it is written.
inline constexpr const char* PAGE_BY_PAGE_STEP = "writing page by page";

// The steps of a write with /D: the start of a pass that changes only the
// sectors that differ, then each sector as it is begun ("sector
// 23000-23FFF begun") and once it reads back as the image ("... written").
inline constexpr const char* SECTOR_BY_SECTOR_STEP = "writing the sectors that differ";
// The step of a /D write whose read-back found the flash changed beyond the
// sectors it wrote: the line that finishes it writes the whole image.
inline constexpr const char* WHOLE_WRITE_STEP = "the whole image must be written: without /D";
std::string sectorBegunStep(uint32_t from, uint32_t to);
std::string sectorWrittenStep(uint32_t from, uint32_t to);
// The sectors [from, to) that the journal's last pass began and did not
// finish: what they hold is not known.
std::vector<std::pair<uint32_t, uint32_t>> sectorsLeftUnfinished(const JournalRecord& record);

// The steps of a run on a serial flash whose sectors were likely not the
// size its /ST (or its absence) said: the line that finishes it is given
// with the other choice.
inline constexpr const char* SERIAL_4K_STEP = "serial sectors of 4 KB: without /ST";
inline constexpr const char* SERIAL_64K_STEP = "serial sectors of 64 KB: with /ST";

// Reads the journal at path; err says why it is Unreadable or Untrusted.
JournalFound readJournal(const std::string& path, JournalRecord* record, std::string* err);

// The lines that tell the user about an interrupted run.
void printInterruptedRun(platform::Platform& io, const JournalRecord& record);

// The command line that finishes the interrupted job: its own, with /F added
// after the /O numbers where the OPC area was saved and /F is missing,
// without /U where the controller did not take the auto page write, and with
// the serial sectors the run found.
std::vector<std::string> finishingArguments(const JournalRecord& record);

// The words as a shell reads them back: plain words as they are, others in
// single quotes ($'...' with \x escapes for control bytes).
std::string shellQuoted(const std::vector<std::string>& words);

// The journal of the running command. Every write is flushed to disk; a
// journal that cannot be written ends the run (ERR_WRITE_OUTPUT) before the
// erase, or is only reported once the flash is being changed.
class Journal {
public:
    bool active() const { return active_; }
    // Writes the journal at path; false when it cannot be written.
    bool begin(const std::string& path, const JournalRecord& record);
    // One completed step ("erased", "bank 2 written").
    void step(const std::string& text);
    // The run ended by itself without success (its error line).
    void ended(const std::string& how);
    // The run succeeded: the journal goes.
    void finished();

private:
    bool write();
    std::string path_;
    JournalRecord record_;
    bool active_ = false;
};

}  // namespace veldrune::commands

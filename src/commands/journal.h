// The journal of a flash-changing run. Before its first erase a W, E or SW
// writes "veldrune.jnl" in the working folder (beside pwrcur.bin), flushed to
// disk: the drive, the chip, the command line, the image files with their
// sizes and sums, the backup's name, whether the OPC area is in pwrcur.bin,
// then one line per step as it completes. A run that ends by a failure or a
// break adds an "ended" line; only a success removes the file. The next run in
// that folder, whatever its command, reads it first and says what was
// interrupted, what the flash holds as far as the journal knows, where the
// backup and the OPC area are, and the command that finishes the job.
//
// The file is text, one "key value" line each, the first line the format
// name; a file without it, or with a line this tool does not know, is not a
// journal of this tool and is never acted on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace veldrune::commands {

constexpr const char* JOURNAL_FILE = "veldrune.jnl";
constexpr const char* JOURNAL_FORMAT = "veldrune-journal 1";

struct JournalRecord {
    std::string started;      // local time text of the start, without newline
    std::string drive;        // "port 1f0 select a0", or the kernel device
    std::string chip;
    std::vector<std::string> arguments;  // the command line after the program's name
    std::vector<std::string> images;     // "name size sum"
    std::string backup;       // name of the backup of the flash as it was; empty: none
    bool opcSaved = false;    // the OPC area is in pwrcur.bin
    std::vector<std::string> steps;
    std::string ended;        // how the run ended, when it ended by itself
};

enum class JournalFound { None, Valid, Unreadable };

// Reads the journal in the working folder.
JournalFound readJournal(JournalRecord* record, std::string* err);

// The lines that tell the user about an interrupted run.
void printInterruptedRun(platform::Platform& io, const JournalRecord& record);

// The command line that finishes the interrupted job: its own, with /F added
// after the /O numbers where the OPC area was saved and /F is missing.
std::vector<std::string> finishingArguments(const JournalRecord& record);

// The journal of the running command. Every write is flushed to disk; a
// journal that cannot be written ends the run (ERR_WRITE_OUTPUT) before the
// erase, or is only reported once the flash is being changed.
class Journal {
public:
    bool active() const { return active_; }
    // Writes the journal; false when it cannot be written.
    bool begin(const JournalRecord& record);
    // One completed step ("erased", "bank 2 written").
    void step(const std::string& text);
    // The run ended by itself without success (its error line).
    void ended(const std::string& how);
    // The run succeeded: the journal goes.
    void finished();

private:
    bool write();
    JournalRecord record_;
    bool active_ = false;
};

}  // namespace veldrune::commands

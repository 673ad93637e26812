// What every command that changes the flash (W, E, SW, UW) does around its
// changes, so that a run cut at any point can be finished by the next one: a
// backup of the whole chip and the journal before the first erase, a journal
// step as each part completes, and the journal removed on success.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/run.h"

namespace veldrune::commands {

// Before the first erase: the backup (backup.h), then the journal
// (journal.h, in the state folder) with the first `images` names of
// fileNames. opcSaved: the OPC area is in pwrcur.bin. When the journal of an
// interrupted run on the same drive and chip is there, the new journal keeps
// its backup (the flash as it was before that run) and its saved OPC area;
// the journals of other drives are never touched.
void beginFlashChange(Run& run, bool opcSaved, int images);
// The backup alone, for a command that must make it before it saves the OPC
// area, or that compares the flash with it afterwards; beginFlashChange then
// makes none. Returns the bytes read (empty when backups are off or the
// backup was made already).
std::vector<uint8_t> backupBeforeChange(Run& run);
// After this run's backup: when it finishes the job of an interrupted run on
// the same drive, says that the backup holds the flash as that run left it,
// and names the backup of the flash as it was before that run (kept as
// run.firstBackup, also when this run made no backup of its own).
void noteInterruptedBackup(Run& run);
// A write's start of the change: beginFlashChange (the OPC area saved with
// /O), the START line with /T, and the line that writes the flash again.
void beginImageWrite(Run& run, int images);
void noteFlashStep(Run& run, const std::string& step);
// The command succeeded: its journal (and that of the run it finished) goes.
void finishFlashChange(Run& run);

// W with /O and without /F while the journal of an interrupted run on this
// drive is there:
// the OPC area in the flash may be erased, so saving it again would put an
// erased area into pwrcur.bin. Refused with a message (STATUS_FINISH_FIRST).
void refuseOpcFromFlashAfterCut(Run& run);

// At the start of every run: the message about each interrupted run of any
// drive, or about a journal that cannot be read or is not trusted (which is
// then left alone).
void reportInterruptedRuns(Run& run);

// The journals in the state folder, and the interrupted runs they hold (only
// journals this tool trusts).
std::vector<std::string> journalsIn(const std::string& folder);
std::vector<JournalRecord> unfinishedRuns(const std::string& folder);

}  // namespace veldrune::commands

// What every command that changes the flash (W, E, SW, UW) does around its
// changes, so that a run cut at any point can be finished by the next one: a
// backup of the whole chip and the journal before the first erase, a journal
// step as each part completes, and the journal removed on success.
#pragma once

#include <string>

#include "commands/run.h"

namespace veldrune::commands {

// Before the first erase: the backup (backup.h), then the journal
// (journal.h) with the first `images` names of fileNames. opcSaved: the OPC
// area is in pwrcur.bin. When the journal of an interrupted run is here, the
// new journal keeps its backup (the flash as it was before that run) and its
// saved OPC area.
void beginFlashChange(Run& run, bool opcSaved, int images);
// The backup alone, for a command that must make it before it saves the OPC
// area; beginFlashChange then makes none.
void backupBeforeChange(Run& run);
void noteFlashStep(Run& run, const std::string& step);
// The command succeeded: its journal (and that of the run it finished) goes.
void finishFlashChange(Run& run);

// W with /O and without /F while the journal of an interrupted run is here:
// the OPC area in the flash may be erased, so saving it again would put an
// erased area into pwrcur.bin. Refused with a message (STATUS_FINISH_FIRST).
void refuseOpcFromFlashAfterCut(Run& run);

// At the start of every run: the message about an interrupted run, or about a
// journal that cannot be read (which is then left alone).
void reportInterruptedRun(platform::Platform& io);

}  // namespace veldrune::commands

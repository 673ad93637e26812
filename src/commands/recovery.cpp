/*
 * Wraps a change of the flash so that an interrupted run can be picked up again. beginFlashChange
 * has to come first: it makes the backup, merges in what an earlier journal knew and starts the
 * new journal in run.journal. Steps are then added to that journal until finishFlashChange closes
 * it. The last two functions only read a journal that is already there, one to refuse a run and
 * one to report it.
 */
#include "commands/recovery.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/exit_status.h"
#include "commands/backup.h"
#include "commands/journal.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

// "name size sum" of an image file as it is now; "name missing" when absent.
std::string describeImage(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    // Any failure to open the file counts as missing, not just an absent one.
    if (!in) return name + " missing";
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t sum = 0;
    // The cast keeps bytes above 7F positive. The bytes FF 02 give the sum 0101, so the text is
    // "name 2 0101".
    for (char c : bytes) sum += static_cast<unsigned char>(c);
    char text[48];
    std::snprintf(text, sizeof text, " %zu %04X", bytes.size(), sum & 0xFFFF);
    return name + text;
}

}  // namespace

void backupBeforeChange(Run& run) {
    // backupDone, not the name, decides: a command that made its backup earlier gets no second one
    // here, even if the name is empty.
    if (!run.backupDone) run.backupName = backupFlash(run);
    run.backupDone = true;
}

void beginFlashChange(Run& run, bool opcSaved, int images) {
    // From the backup to the release the run is not stopped (Ctrl-Z): a drive
    // left half-written in the debug mode would wait for nobody.
    run.io.holdStops(true);
    backupBeforeChange(run);
    const base::RunSettings& s = run.settings;
    JournalRecord record;
    record.started = platform::localTimeText(run.io, run.io.calendarTime());
    if (!record.started.empty() && record.started.back() == '\n') record.started.pop_back();
    char drive[48];
    std::snprintf(drive, sizeof drive, "port %x select %x", run.currentDrive.port, run.currentDrive.select & 0xFF);
    record.drive = s.kernelDevice.empty() ? drive : s.kernelDevice;
    record.chip = run.flash.type.chipName;
    record.arguments = s.arguments;
    // The caller must pass no more images than fileNames has entries; nothing here checks it.
    for (int i = 0; i < images; ++i) record.images.push_back(describeImage(s.fileNames[static_cast<size_t>(i)]));
    record.backup = run.backupName;
    record.opcSaved = opcSaved;
    JournalRecord earlier;
    std::string err;
    // The old journal is read before begin writes the new one, because its backup and OPC state
    // have to be carried over.
    switch (readJournal(&earlier, &err)) {
        case JournalFound::Valid:
            // The backup just made may show a half-written flash, so the name from the interrupted
            // run wins whenever it has one.
            if (!earlier.backup.empty()) record.backup = earlier.backup;
            record.opcSaved = record.opcSaved || earlier.opcSaved;
            break;
        case JournalFound::Unreadable:
            // Whatever wrote it may need it: it is not replaced.
            platform::print(run.io, "\nMove %s away before the flash is changed: nothing was changed\n", JOURNAL_FILE);
            throw base::RunExit(base::STATUS_FINISH_FIRST, true);
        case JournalFound::None: break;
    }
    // No erase has happened yet, so a journal that cannot be written still ends the run with the
    // flash as it was.
    if (!run.journal.begin(record)) {
        platform::print(run.io, "\nThe journal %s cannot be written: nothing was changed\n", JOURNAL_FILE);
        base::fatalError(base::ERR_WRITE_OUTPUT);
    }
}

void noteFlashStep(Run& run, const std::string& step) { run.journal.step(step); }

void finishFlashChange(Run& run) { run.journal.finished(); }

void refuseOpcFromFlashAfterCut(Run& run) {
    const base::RunSettings& s = run.settings;
    if (!s.skipOpc || !s.opcFromFlash) return;
    JournalRecord record;
    std::string err;
    // An unreadable journal does not stop the run here; beginFlashChange refuses it later.
    if (readJournal(&record, &err) != JournalFound::Valid) return;
    platform::print(run.io,
                    "\nThe OPC area in the flash may be erased by the interrupted run: reading it now would\n"
                    "put an erased area into pwrcur.bin. Add /F to take the area from pwrcur.bin.\n");
    throw base::RunExit(base::STATUS_FINISH_FIRST);
}

void reportInterruptedRun(platform::Platform& io) {
    JournalRecord record;
    std::string err;
    switch (readJournal(&record, &err)) {
        case JournalFound::None: return;
        case JournalFound::Valid: printInterruptedRun(io, record); return;
        case JournalFound::Unreadable:
            platform::print(io, "\n*** A file %s is here but is no journal of this tool (%s): it is left alone.\n",
                            JOURNAL_FILE, err.c_str());
            return;
    }
}

}  // namespace veldrune::commands

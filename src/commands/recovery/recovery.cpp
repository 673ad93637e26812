/*
 * Surrounds a change of the flash with a backup and a journal, and lets a later run take over a
 * job that was cut short. beginFlashChange makes the backup, gathers a JournalRecord of the run,
 * carries over what an earlier journal of the same drive and chip still knows, and starts the new
 * journal before it returns to its caller. Steps and success are then passed on to run.journal.
 * The reports look through the same folder with journalsIn and readJournal. An earlier journal has
 * to be read before begin() puts the new one at its path, so whatever depends on it runs first.
 */
#include "commands/recovery/recovery.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

#include "base/exit_status.h"
#include "commands/recovery/backup.h"
#include "commands/recovery/journal.h"
#include "commands/opc_area.h"
#include "commands/recovery/state_folder.h"
#include "platform/console.h"
#include "platform/files.h"

namespace veldrune::commands {

namespace {

// "name size sum" of an image file as it is now; "name missing" when absent.
std::string describeImage(const std::string& name) {
    std::vector<uint8_t> bytes;
    std::string err;
    if (!platform::readFile(name, SIZE_MAX, &bytes, &err)) return name + " missing";
    // The sum adds up all bytes and keeps the low 16 bits: a file of the two bytes FF 02 gives
    // 0x101, so "a.bin" becomes "a.bin 2 0101". reportChangedImages takes this text apart again
    // from its end, so a change of the format has to be made in both.
    uint32_t sum = 0;
    for (uint8_t c : bytes) sum += c;
    char text[48];
    std::snprintf(text, sizeof text, " %zu %04X", bytes.size(), sum & 0xFFFF);
    return name + text;
}

// An empty name stays empty, because an empty path in the journal means "none"; made absolute it
// would turn into the working folder. When the working folder cannot be found, the name is kept as
// given. The path is tidied as text only, so links in it are not resolved.
std::string fullPath(const std::string& name) {
    if (name.empty()) return name;
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(name, ec);
    return ec ? name : path.lexically_normal().string();
}

// Keeps a journal that is not ours beside its name, so that ours can be
// written and the other stays for whoever looks into it.
bool moveAside(const std::string& path) {
    // link() fails with EEXIST where rename() would replace the target, so a file put aside
    // earlier is kept. The names tried are ".not-ours", ".not-ours2" and so on up to
    // ".not-ours99"; none ends in ".jnl", so journalsIn does not list them again. An error other
    // than EEXIST gives up at once, and a failed unlink also counts as failure, since the path is
    // then still taken.
    for (int n = 1; n < 100; ++n) {
        const std::string aside = path + ".not-ours" + (n == 1 ? "" : std::to_string(n));
        if (::link(path.c_str(), aside.c_str()) == 0) return ::unlink(path.c_str()) == 0;
        if (errno != EEXIST) return false;
    }
    return false;
}

// Each image of the interrupted run that is no longer the file it wrote (its
// size and sum in the journal): the job would now write another image.
void reportChangedImages(platform::Platform& io, const JournalRecord& record) {
    // An entry is split from its right end, because the name itself may hold blanks: "my image.bin
    // 262144 1A2B" gives the name "my image.bin" and the state "262144 1A2B", while "x.bin
    // missing" has one word after the name. Entries that do not split this way are skipped.
    for (const std::string& entry : record.images) {
        const size_t lastBlank = entry.rfind(' ');
        if (lastBlank == std::string::npos) continue;
        const bool wasMissing = entry.compare(lastBlank + 1, std::string::npos, "missing") == 0;
        const size_t nameEnd = wasMissing ? lastBlank : entry.rfind(' ', lastBlank - 1);
        if (nameEnd == std::string::npos || nameEnd == 0) continue;
        const std::string name = entry.substr(0, nameEnd);
        const std::string then = entry.substr(nameEnd + 1);
        // Names were given relative to the folder of the interrupted run, which need not be the
        // present one. An absolute name replaces the folder when the two are joined.
        const std::filesystem::path path =
            record.folder.empty() ? std::filesystem::path(name) : std::filesystem::path(record.folder) / name;
        // describeImage puts the path and one blank before the state; cutting both off leaves
        // "size sum" or "missing", the same form as the journal's entry, so the two compare as
        // plain text.
        const std::string now = describeImage(path.string()).substr(path.string().size() + 1);
        if (now == then) continue;
        // Turns a state into words: "262144 1A2B" becomes "262144 bytes, sum 1A2B".
        auto said = [](const std::string& state) {
            return state == "missing" ? std::string("not there") : state.substr(0, state.find(' ')) + " bytes, sum " +
                                                                      state.substr(state.find(' ') + 1);
        };
        platform::print(io, "    %s is not the file that run wrote (then %s; now %s): the job would write another "
                            "image.\n",
                        shellQuoted({name}).c_str(), said(then).c_str(), said(now).c_str());
    }
}

// The record is used for a Valid journal alone. For the other two kinds the user sees just the
// path and the reason in err, and the file is not touched.
void reportJournal(platform::Platform& io, const std::string& path, JournalFound found, const JournalRecord& record,
                   const std::string& err) {
    switch (found) {
        case JournalFound::None: return;
        case JournalFound::Valid:
            printInterruptedRun(io, record);
            reportChangedImages(io, record);
            return;
        case JournalFound::Unreadable:
            platform::print(io, "\n*** %s is no journal of this tool (%s): it is left alone.\n", path.c_str(),
                            err.c_str());
            return;
        case JournalFound::Untrusted:
            platform::print(io, "\n*** %s is not trusted (%s): it is reported only, never acted on.\n",
                            path.c_str(), err.c_str());
            return;
    }
}

}  // namespace

// Picks files by their name alone; whether one is a journal to believe is for readJournal to say.
// An error while listing ends the loop and the paths found so far are returned, so a folder that
// cannot be opened gives an empty list. Sorting makes the order of messages, and the choice
// between several matching journals, independent of the order the file system lists them in.
std::vector<std::string> journalsIn(const std::string& folder) {
    std::vector<std::string> paths;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, JOURNAL_EXTENSION) == 0)
            paths.push_back(it->path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

namespace {

// The journal of a run on the same drive whose serial flash went by the other
// name (/ST chooses it) and which found that name wrong: the run that follows
// its advice finishes it. Empty when there is none.
std::string otherSerialJournal(const std::string& folder, const JournalRecord& record, JournalRecord* other) {
    // A match needs the same drive, a different chip name, and one of the two serial sector steps,
    // which show that the run doubted its own choice of /ST. A journal of another chip without
    // such a step belongs to a different job and is passed over. The first match in sorted order
    // wins, and *other is written only then.
    for (const std::string& path : journalsIn(folder)) {
        JournalRecord found;
        std::string err;
        if (readJournal(path, &found, &err) != JournalFound::Valid) continue;
        if (found.drive != record.drive || found.chip == record.chip) continue;
        const bool wrongName = std::any_of(found.steps.begin(), found.steps.end(), [](const std::string& step) {
            return step == SERIAL_4K_STEP || step == SERIAL_64K_STEP;
        });
        if (!wrongName) continue;
        *other = found;
        return path;
    }
    return "";
}

// The journal of the interrupted run on this drive and chip (or on the
// other name of its serial flash) whose job this run takes over.
std::optional<JournalRecord> interruptedJob(const Run& run) {
    // The journal under this run's own name goes first. Its drive is compared as well as its path,
    // because fileKey can turn two different drive texts into one file name.
    const std::string drive = driveText(run);
    JournalRecord record;
    std::string err;
    if (readJournal(journalPathFor(run.stateFolder, drive, run.flash.type.chipName), &record, &err) ==
            JournalFound::Valid &&
        record.drive == drive)
        return record;
    // otherSerialJournal looks at nothing but the drive and the chip of the record it is given, so
    // these two fields are enough.
    JournalRecord mine;
    mine.drive = drive;
    mine.chip = run.flash.type.chipName;
    if (run.flash.writeAlgorithm == flash::WRT_SERIAL && !otherSerialJournal(run.stateFolder, mine, &record).empty())
        return record;
    return std::nullopt;
}

}  // namespace

// A state folder that does not pass stateFolderProblem counts as holding no runs, and the check
// does not create it. Journals that are unreadable or untrusted are left out without a message;
// reportInterruptedRuns is the one that tells of them.
std::vector<JournalRecord> unfinishedRuns(const std::string& folder) {
    std::vector<JournalRecord> records;
    if (!stateFolderProblem(folder, false).empty()) return records;
    for (const std::string& path : journalsIn(folder)) {
        JournalRecord record;
        std::string err;
        if (readJournal(path, &record, &err) == JournalFound::Valid) records.push_back(record);
    }
    return records;
}

void noteInterruptedBackup(Run& run) {
    // Without an interrupted job this run's own backup is the first one. With one, the earlier
    // run's backup takes its place, even when that is empty, since the new backup then shows a
    // flash that was perhaps already half changed.
    run.firstBackup = run.backupName;
    const std::optional<JournalRecord> earlier = interruptedJob(run);
    if (!earlier) return;
    run.firstBackup = earlier->backup;
    if (run.backupName.empty()) return;
    platform::print(run.io, "    It holds the flash as the interrupted run left it.");
    if (earlier->backup.empty())
        platform::print(run.io, " That run made no backup of the flash as it was before it.\n");
    else
        platform::print(run.io, " The flash as it was before that run: %s\n", earlier->backup.c_str());
}

// backupDone makes the backup happen once per run, so a command may call this early and
// beginFlashChange later finds it done. noteInterruptedBackup has to run here, while the earlier
// journal still stands: beginFlashChange replaces it soon after.
std::vector<uint8_t> backupBeforeChange(Run& run) {
    if (run.backupDone) return {};
    FlashBackup backup = backupFlash(run);
    run.backupName = backup.name;
    run.backupDone = true;
    noteInterruptedBackup(run);
    // The move hands over the bytes of the whole chip without copying them; a member of a local
    // object is not moved out by itself on return.
    return std::move(backup.bytes);
}

// The start time is taken after beginFlashChange, so the time spent on the backup and the journal
// lies before it. opcInFile is set before repeatCommand, which takes it as an argument.
void beginImageWrite(Run& run, int images) {
    const base::RunSettings& s = run.settings;
    beginFlashChange(run, s.skipOpc != 0, images);
    if (s.showTiming) {
        // s refers to run.settings, so the s.startTime printed next is the value stored here.
        run.settings.startTime = static_cast<int32_t>(run.io.calendarTime());
        platform::print(run.io, "START Date and Time:\t\t\t%s", platform::localTimeText(run.io, s.startTime).c_str());
    }
    run.flashChange.opcInFile = s.skipOpc != 0;
    run.flashChange.again = repeatCommand(run.arguments, run.flashChange.opcInFile);
}

void beginFlashChange(Run& run, bool opcSaved, int images) {
    // From the backup to the release the run is not stopped (Ctrl-Z): a drive
    // left half-written in the debug mode would wait for nobody.
    run.io.holdStops(true);
    backupBeforeChange(run);
    const base::RunSettings& s = run.settings;
    JournalRecord record;
    record.started = platform::localTimeText(run.io, run.io.calendarTime());
    // The time text may end in a newline, which would break the journal's form of one "key value"
    // per line.
    if (!record.started.empty() && record.started.back() == '\n') record.started.pop_back();
    record.drive = driveText(run);
    record.chip = run.flash.type.chipName;
    record.folder = fullPath(".");
    // The normalized path of "." ends in a slash: "/home/x/." becomes "/home/x/". The slash is
    // dropped, except from the root folder "/", which would otherwise become empty.
    if (record.folder.size() > 1 && record.folder.back() == '/') record.folder.pop_back();
    record.arguments = s.arguments;
    // The sizes and sums are taken before the change begins, so a later run can tell whether an
    // image was altered since. images must not exceed the number of entries in fileNames.
    for (int i = 0; i < images; ++i) record.images.push_back(describeImage(s.fileNames[static_cast<size_t>(i)]));
    // This run's own backup is just the starting value; an earlier journal's backup replaces it
    // below, because that one is closer to the flash before anything was changed.
    record.backup = fullPath(run.backupName);
    if (opcSaved) record.opcFile = fullPath(OPC_FILE_NAME);

    const std::string problem = stateFolderProblem(run.stateFolder, true);
    if (!problem.empty()) {
        platform::print(run.io, "\nThe journal cannot be written: the state folder %s is not used (%s): nothing was changed\n",
                        run.stateFolder.c_str(), problem.c_str());
        base::fatalError(base::ERR_WRITE_OUTPUT);
    }
    const std::string path = journalPathFor(run.stateFolder, record.drive, record.chip);
    JournalRecord earlier;
    std::string err;
    std::string otherName;
    // This looks before the journal of the run's own name is read, and the order decides who wins.
    // For the backup the later reading overrides the earlier one, so the own name's journal has
    // the last word. The OPC file is filled in only while empty, so this run's own copy comes
    // first, then the other name's, then the own name's.
    if (run.flash.writeAlgorithm == flash::WRT_SERIAL) {
        otherName = otherSerialJournal(run.stateFolder, record, &earlier);
        if (!otherName.empty()) {
            if (!earlier.backup.empty()) record.backup = earlier.backup;
            if (record.opcFile.empty()) record.opcFile = earlier.opcFile;
        }
    }
    switch (readJournal(path, &earlier, &err)) {
        case JournalFound::Valid:
            // The same drive and chip: its backup is the flash as it was
            // before that run, and its OPC area is still the one to keep.
            if (earlier.drive == record.drive && earlier.chip == record.chip) {
                if (!earlier.backup.empty()) record.backup = earlier.backup;
                if (record.opcFile.empty()) record.opcFile = earlier.opcFile;
            }
            break;
        case JournalFound::Unreadable:
            // Whatever wrote it may need it: it is not replaced.
            platform::print(run.io, "\nMove %s away before the flash is changed: nothing was changed\n", path.c_str());
            // Ends the run before begin() could replace the file; the caller has not erased
            // anything yet.
            throw base::RunExit(base::STATUS_FINISH_FIRST, true);
        case JournalFound::Untrusted:
            // Nothing of it is believed; it is kept aside for whoever looks into it.
            if (!moveAside(path)) {
                platform::print(run.io, "\n%s is not ours and cannot be moved aside: nothing was changed\n",
                                path.c_str());
                throw base::RunExit(base::STATUS_FINISH_FIRST, true);
            }
            platform::print(run.io, "\n%s was not ours (%s): moved aside, nothing of it used.\n", path.c_str(),
                            err.c_str());
            break;
        case JournalFound::None: break;
    }
    // The other name's journal is unlinked only after this succeeds. In the reverse order a cut
    // between the two would leave no record of where the first backup and the OPC area are.
    if (!run.journal.begin(path, record)) {
        platform::print(run.io, "\nThe journal %s cannot be written: nothing was changed\n", path.c_str());
        base::fatalError(base::ERR_WRITE_OUTPUT);
    }
    // What the other name's journal knew is in this one now.
    if (!otherName.empty()) {
        ::unlink(otherName.c_str());
        platform::syncFolderOf(otherName);
    }
}

// otherSerialJournal compares steps with SERIAL_4K_STEP and SERIAL_64K_STEP letter by letter, so
// those steps have to be passed as the constants themselves.
void noteFlashStep(Run& run, const std::string& step) { run.journal.step(step); }

void finishFlashChange(Run& run) { run.journal.finished(); }

// Has to run before beginFlashChange, which puts this run's own journal for the same drive into
// the folder this searches.
void refuseOpcFromFlashAfterCut(Run& run) {
    const base::RunSettings& s = run.settings;
    if (!s.skipOpc || !s.opcFromFlash) return;
    const std::string drive = driveText(run);
    std::optional<JournalRecord> cut;
    // The chip is not compared, since the drive alone decides whether its OPC area may be gone.
    // With several journals of the drive, the last in sorted order is used.
    for (const JournalRecord& record : unfinishedRuns(run.stateFolder))
        if (record.drive == drive) cut = record;
    if (!cut) return;
    platform::print(run.io,
                    "\nThe OPC area in the flash may be erased by the interrupted run: reading it now would\n"
                    "put an erased area into pwrcur.bin.");
    // The advice names only a copy of the area that is there.
    std::error_code ec;
    // With ec given, a path that cannot be looked at counts as absent and does not throw, so the
    // advice falls through to the next source.
    if (!cut->opcFile.empty() && std::filesystem::is_regular_file(cut->opcFile, ec)) {
        platform::print(run.io, " Add /F to take the area from pwrcur.bin.\n");
    } else if (!cut->backup.empty() && std::filesystem::is_regular_file(cut->backup, ec)) {
        // The path appears twice: plain for reading, and quoted for the shell inside the dd
        // command. With bs=1, skip and count are bytes in decimal, so an area starting at 0x20000
        // with a length of 0x200 gives skip=131072 count=512.
        platform::print(run.io,
                        "\nThe interrupted run saved no OPC area; the flash as it was before it is in\n%s\n"
                        "Take the area from it into pwrcur.bin, then add /F:\n"
                        "    dd if=%s of=pwrcur.bin bs=1 skip=%u count=%u\n",
                        cut->backup.c_str(), shellQuoted({cut->backup}).c_str(), static_cast<unsigned>(s.opcStart),
                        static_cast<unsigned>(s.opcLength));
    } else {
        platform::print(run.io,
                        "\nThe interrupted run saved no OPC area and left no backup of the flash: this tool has no\n"
                        "copy of the area to take it from.\n");
    }
    throw base::RunExit(base::STATUS_FINISH_FIRST);
}

void reportInterruptedRuns(Run& run) {
    // Looks without creating, so a command that changes nothing leaves no state folder behind.
    const std::string problem = stateFolderProblem(run.stateFolder, false);
    struct stat st {};
    if (!problem.empty()) {
        // A folder that is not there yet holds nothing; one that is not ours is said.
        if (::lstat(run.stateFolder.c_str(), &st) == 0)
            platform::print(run.io, "\n*** The state folder %s is not trusted (%s): its journals are not read.\n",
                            run.stateFolder.c_str(), problem.c_str());
        return;
    }
    for (const std::string& path : journalsIn(run.stateFolder)) {
        JournalRecord record;
        std::string err;
        const JournalFound found = readJournal(path, &record, &err);
        reportJournal(run.io, path, found, record, err);
    }
}

}  // namespace veldrune::commands

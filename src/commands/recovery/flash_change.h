// What a flash-changing command (W, E, SW, UW) has done to the flash so far,
// kept up to date as it goes, so that any way out of the run (a failure, a
// fault, a break) can say in one line what the flash now holds and how to
// finish. The commands fill it in; the app layer renders it after the error line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veldrune::commands {

struct FlashChange {
    enum class Stage {
        Untouched,   // nothing changed yet (or the command ended well)
        Erasing,     // an erase has begun on [start, end)
        Writing,     // [start, end) erased or being written; programming stopped in bank `bank`
        Committing,  // the drive was copying its DRAM into its flash (UW)
        Refused,     // the drive refused the copy with proof that it never ran (UW)
        Sector,      // /D: the sector [start, end) is being erased or programmed
        Sectors,     // /D: the sectors that differ are written up to `end`, none is being changed
    };

    Stage stage = Stage::Untouched;
    uint32_t start = 0;  // the range the erase takes, [start, end)
    uint32_t end = 0;
    uint32_t bank = 0;   // bank being programmed (Writing)
    bool opcInFile = false;  // pwrcur.bin holds the OPC area: the next run needs /F
    std::string again;       // the command line that writes the flash again

    bool changed() const { return stage != Stage::Untouched; }
    // An erase begins on [from, to); the range changed so far grows with it.
    void erasing(uint32_t from, uint32_t to);
    // Programming of the bank at bankAddress begins (the range grows by it).
    void writing(uint32_t bankAddress);
    // /D: the sector [from, to) is about to be changed; the ones before it
    // that differed are written.
    void changingSector(uint32_t from, uint32_t to) {
        stage = Stage::Sector;
        start = from;
        end = to;
    }
    // /D: the sector being changed reads back as the image.
    void sectorWritten() { stage = Stage::Sectors; }
    void committing() { stage = Stage::Committing; }
    // The copy was refused and provably never ran: the flash is unchanged.
    void refused() { stage = Stage::Refused; }
    // The command reached its good end: nothing more to say.
    void finished() { stage = Stage::Untouched; }

private:
    // The range changed so far takes in [from, to) as well.
    void grow(uint32_t from, uint32_t to);
};

// The one line for a run that stops while the flash is changed, without a
// line end; empty when nothing was changed.
std::string describeFlashChange(const FlashChange& change);

// The command line (arguments without the program path) that writes the
// flash again: the same arguments, with /F added after the /O area when the
// area is in pwrcur.bin. Arguments with blanks or quotes are quoted.
std::string repeatCommand(const std::vector<std::string>& arguments, bool opcInFile);
// The arguments with /F added after the /O area (unless the line has /F):
// the OPC area is then taken from pwrcur.bin.
std::vector<std::string> withOpcFromFile(const std::vector<std::string>& arguments);

// The arguments without /U: the line that a controller without the auto page
// write can run.
std::vector<std::string> withoutAutoPage(const std::vector<std::string>& arguments);

// The arguments without /D: the line that writes the whole image.
std::vector<std::string> withoutDifferential(const std::vector<std::string>& arguments);

// The arguments with /C after the command word (unless the line has /C): the
// boot blocks are unlocked before the write.
std::vector<std::string> withUnlock(const std::vector<std::string>& arguments);

// The arguments for a serial flash with 64 KB sectors (/ST after the command
// word) or with 4 KB sectors (neither /ST nor /SST).
std::vector<std::string> withSerialSectors(const std::vector<std::string>& arguments, bool st);

// The arguments up to the command word `own`, then the words of another
// command, as a line to run.
std::string otherCommand(const std::vector<std::string>& arguments, const char* own,
                         const std::vector<std::string>& words);

// For E, whose own line cannot write anything back: the arguments up to the
// command word, then "w" and the backup the run made (a placeholder when it
// made none) as the command that writes the flash.
std::string writeBackupCommand(const std::vector<std::string>& arguments, const std::string& backup);

}  // namespace veldrune::commands

#include "commands/differential_write.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "commands/chip_steps.h"
#include "commands/recovery/journal.h"
#include "commands/recovery/recovery.h"
#include "commands/recovery/state_folder.h"
#include "commands/usb_quiet.h"
#include "flash/block_read.h"
#include "flash/erase.h"
#include "flash/flash_commands.h"
#include "flash/ice_chip.h"
#include "flash/program.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

using base::fatalError;
using flash::FlashRange;
using image::BANK_SIZE;

constexpr int MAX_RESTARTS = 10;

bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Every new byte keeps only bits that the old one has set.
bool onlyClearsBits(std::span<const uint8_t> old, std::span<const uint8_t> wanted) {
    for (size_t i = 0; i < old.size(); ++i)
        if ((old[i] & wanted[i]) != wanted[i]) return false;
    return true;
}

std::span<const uint8_t> part(std::span<const uint8_t> flash, FlashRange range) {
    return flash.subspan(range.start, range.length);
}

std::string rangeText(FlashRange range) {
    char text[24];
    std::snprintf(text, sizeof text, "%05X-%05X", static_cast<unsigned>(range.start),
                  static_cast<unsigned>(range.start + range.length - 1));
    return text;
}

bool iceChip(const Run& run) { return run.flash.type.chipName == flash::ICE_CHIP_NAME; }

// A page-write chip's unit is its page, the ICE28LF010's its block; every
// other chip's is a sector.
const char* unitWord(const Run& run) {
    if (iceChip(run)) return "block";
    return run.flash.writeAlgorithm == flash::WRT_ATMEL ? "page" : "sector";
}

// The chip programs over old bytes without an erase: JEDEC parts and the
// ICE28LF010 (a page-write or serial chip erases each page it writes).
bool programsWithoutErase(const Run& run) { return iceChip(run) || run.flash.writeAlgorithm == flash::WRT_JEDEC; }

// The whole flash read without a backup file (backups off, or a dry run).
std::vector<uint8_t> readWholeFlash(Run& run) {
    const uint32_t size = run.flash.type.flashSize;
    std::vector<uint8_t> bytes(size);
    platform::print(run.io, "\nReading the flash to compare.....00%%");
    flash::readRange(run.link, run.flash, 0, bytes, [&run, size](uint32_t done) {
        if (done % BANK_SIZE == 0 || done == size)
            platform::print(run.io, "\b\b\b%02d%%", static_cast<int>(std::min<uint64_t>(uint64_t{done} * 100 / size, 99)));
        return true;
    });
    platform::print(run.io, "\b\b\bdone\n");
    return bytes;
}

// The OPC area as the write lays it in, for a dry run: from the flash as
// read, or from pwrcur.bin with /F (bytes the file lacks keep the flash's).
// Nothing is saved.
OpcArea opcAreaWithoutSaving(const Run& run, std::span<const uint8_t> now) {
    const base::RunSettings& s = run.settings;
    OpcArea area;
    area.start = s.opcStart;
    const std::span<const uint8_t> there = part(now, FlashRange{s.opcStart, s.opcLength});
    area.bytes.assign(there.begin(), there.end());
    if (!s.opcFromFlash) loadOpcFile(OPC_FILE_NAME, area.bytes.data(), area.bytes.size());
    return area;
}

// The sectors that an interrupted /D run on this drive and chip began and did
// not finish: they are rewritten even where they read as the image, since a
// cut erase or program can leave cells that read right and do not hold.
std::vector<FlashRange> unfinishedSectors(const Run& run) {
    JournalRecord earlier;
    std::string err;
    const std::string path = journalPathFor(run.stateFolder, driveText(run), run.flash.type.chipName);
    if (readJournal(path, &earlier, &err) != JournalFound::Valid) return {};
    std::vector<FlashRange> sectors;
    for (const auto& [from, to] : sectorsLeftUnfinished(earlier)) sectors.push_back({from, to - from});
    return sectors;
}

bool overlaps(FlashRange a, FlashRange b) { return a.start < b.start + b.length && b.start < a.start + a.length; }

struct Counts {
    size_t rewrite = 0;
    size_t programOnly = 0;
    size_t equal = 0;
    uint64_t bytes = 0;  // bytes of the units changed
};

Counts countSteps(const std::vector<UnitStep>& steps) {
    Counts counts;
    for (const UnitStep& step : steps) {
        if (step.change == UnitChange::Equal) ++counts.equal;
        if (step.change == UnitChange::ProgramOnly) ++counts.programOnly;
        if (step.change == UnitChange::Rewrite) ++counts.rewrite;
        if (step.change != UnitChange::Equal) counts.bytes += step.unit.length;
    }
    return counts;
}

void printCounts(Run& run, const Counts& counts, bool canProgramOnly) {
    const char* word = unitWord(run);
    const size_t total = counts.rewrite + counts.programOnly + counts.equal;
    const size_t differ = counts.rewrite + counts.programOnly;
    platform::print(run.io, "Compared with the flash: %zu of %zu %ss differ", differ, total, word);
    if (differ > 0) {
        if (canProgramOnly)
            platform::print(run.io, ": %zu to erase and program, %zu to program only (bits only cleared)",
                            counts.rewrite, counts.programOnly);
        platform::print(run.io, "; about %u s on a typical drive", static_cast<unsigned>(writeSeconds(counts.bytes)));
    }
    platform::print(run.io, "\n");
}

// The DataSum of a whole W of the same image: the bytes of the image's banks
// without those of an OPC area laid into one of them.
uint16_t imageDataSum(const image::Image& image, const OpcArea* opc) {
    uint16_t sum = 0;
    bool opcLaid = false;
    for (const image::ImageBank& bank : image.banks) {
        for (uint8_t byte : image.bank(bank.address)) sum = static_cast<uint16_t>(sum + byte);
        opcLaid = opcLaid || (opc != nullptr && opc->bank() == bank.address >> 16);
    }
    return opcLaid ? static_cast<uint16_t>(sum - opc->sum()) : sum;
}

enum class UnitEnd { Done, EraseFailed, ProgramFailed, VerifyFailed };

// One unit: erased when it must be, its pages that change programmed, the
// whole unit read back.
class UnitWriter {
public:
    UnitWriter(Run& run, std::span<const uint8_t> now, std::span<const uint8_t> wanted)
        : run_(run), now_(now), wanted_(wanted) {}

    UnitEnd write(FlashRange unit, UnitChange change) {
        const bool ice = iceChip(run_);
        // Programs only the pages that change, after its own erase.
        const bool jedec = programsWithoutErase(run_);
        if (change == UnitChange::Rewrite && !erase(unit, ice)) return UnitEnd::EraseFailed;
        const uint32_t page = run_.flash.pageSize;
        for (uint32_t at = unit.start; at < unit.start + unit.length; at += page) {
            const std::span<const uint8_t> wanted = wanted_.subspan(at, page);
            // A JEDEC page that holds its bytes already (erased, or as read)
            // needs no programming; a page-write or serial page is written
            // whole, its erase included.
            if (jedec && change == UnitChange::Rewrite &&
                std::all_of(wanted.begin(), wanted.end(), [](uint8_t b) { return b == 0xFF; }))
                continue;
            if (jedec && change == UnitChange::ProgramOnly && sameBytes(wanted, now_.subspan(at, page))) continue;
            if (ice) {
                flash::programIceBlock(run_.link, wanted, at);
                if (flash::verifyFlashBlock(run_.link, wanted, at)) continue;
                failedAt_ = at;
                return UnitEnd::ProgramFailed;
            }
            const flash::ProgramResult block =
                flash::programFlashBlock(run_.link, run_.flash, flashOptions(run_.settings), wanted, at);
            run_.settings.retryCount += block.retries;
            if (block.noAutoPage)
                stopWithoutAutoPage(run_, repeatCommand(withoutAutoPage(run_.arguments), run_.flashChange.opcInFile));
            if (!block.done) {
                failedAt_ = block.failedAt != 0 ? block.failedAt : at;
                return UnitEnd::ProgramFailed;
            }
        }
        if (compareWithImage(run_, unit.start, part(wanted_, unit), failedAt_) != flash::ReadBack::Same)
            return UnitEnd::VerifyFailed;
        return UnitEnd::Done;
    }

    uint32_t failedAt() const { return failedAt_; }

private:
    // A JEDEC sector's erase and blank check; an ICE block's erase, read back
    // blank (the chip reports nothing of its own). A page-write or serial page
    // is erased by its own write.
    bool erase(FlashRange unit, bool ice) {
        if (ice) {
            flash::eraseIceBlock(run_.link, unit.start);
            uint32_t at = 0;
            return flash::readBackBlank(run_.link, run_.flash, unit.start, unit.length, at) == flash::ReadBack::Same;
        }
        if (run_.flash.writeAlgorithm != flash::WRT_JEDEC) return true;
        return flash::eraseUnit(run_.link, run_.flash, unit);
    }

    Run& run_;
    std::span<const uint8_t> now_;
    std::span<const uint8_t> wanted_;
    uint32_t failedAt_ = 0;
};

const char* failureText(UnitEnd end) {
    switch (end) {
    case UnitEnd::EraseFailed: return "the erase did not take";
    case UnitEnd::ProgramFailed: return "programming failed";
    case UnitEnd::VerifyFailed: return "it does not read back as the image";
    case UnitEnd::Done: break;
    }
    return "";
}

// A unit written, tried again from its erase after a failure, at most ten
// times; the journal names it as it is begun and once it reads back.
void writeUnit(Run& run, UnitWriter& writer, const UnitStep& step) {
    const FlashRange unit = step.unit;
    run.flashChange.changingSector(unit.start, unit.start + unit.length);
    noteFlashStep(run, sectorBegunStep(unit.start, unit.start + unit.length));
    UnitChange change = step.change;
    for (int restarts = 0;; ++restarts) {
        std::string word = unitWord(run);
        word[0] = static_cast<char>(word[0] - 'a' + 'A');
        platform::print(run.io, "%s %s: %s", word.c_str(), rangeText(unit).c_str(),
                        change == UnitChange::ProgramOnly ? "programming (no erase needed), reading back"
                                                          : "erasing, programming, reading back");
        const UnitEnd end = writer.write(unit, change);
        if (end == UnitEnd::Done) {
            platform::print(run.io, ": Ok!\n");
            noteFlashStep(run, sectorWrittenStep(unit.start, unit.start + unit.length));
            run.flashChange.sectorWritten();
            return;
        }
        platform::print(run.io, ": %s", failureText(end));
        if (end != UnitEnd::EraseFailed) platform::print(run.io, " at %05X", static_cast<unsigned>(writer.failedAt()));
        if (restarts == MAX_RESTARTS) {
            platform::print(run.io, "\n");
            if (end != UnitEnd::EraseFailed) adviseBootBlockUnlock(run, writer.failedAt());
            if (end == UnitEnd::VerifyFailed) fatalError(base::ERR_VERIFY);
            fatalError(end == UnitEnd::EraseFailed ? base::ERR_ERASE_FLASH : base::ERR_WRITE_FLASH);
        }
        platform::print(run.io, ": restart %d of %d from its erase\n", restarts + 1, MAX_RESTARTS);
        flash::resetFlashChip(run.link, run.flash);
        // What a failed attempt left is not known: the unit is erased anew.
        change = UnitChange::Rewrite;
    }
}

// The whole flash read back against what it should hold: an erase that took
// more than its unit shows here. The run then ends, and the line to write
// again is the whole write.
void checkWholeFlash(Run& run, std::span<const uint8_t> wanted) {
    platform::print(run.io, "Reading back the whole flash.....");
    uint32_t at = 0;
    auto wantedByte = [wanted](uint32_t a) { return wanted[a]; };
    if (flash::readBackCompare(run.link, run.flash, 0, static_cast<uint32_t>(wanted.size()), wantedByte, at) ==
        flash::ReadBack::Same) {
        platform::print(run.io, "Ok!\n");
        return;
    }
    reportDifference(run, at);
    platform::print(run.io,
                    "An erase took more than the %s it was given, or a %s changed by itself: write the whole "
                    "image, without /D.\n",
                    unitWord(run), unitWord(run));
    noteFlashStep(run, WHOLE_WRITE_STEP);
    run.flashChange.changingSector(0, run.flash.type.flashSize);
    run.flashChange.again = repeatCommand(withoutDifferential(run.arguments), run.flashChange.opcInFile);
    fatalError(base::ERR_VERIFY);
}

}  // namespace

std::vector<uint8_t> wantedFlash(std::span<const uint8_t> now, const image::Image& image, const OpcArea* opc) {
    std::vector<uint8_t> wanted(now.begin(), now.end());
    for (const image::ImageBank& bank : image.banks) {
        const std::span<const uint8_t> bytes = image.bank(bank.address);
        if (bank.address + BANK_SIZE <= wanted.size()) std::copy(bytes.begin(), bytes.end(), wanted.begin() + bank.address);
    }
    if (opc != nullptr && opc->start + opc->bytes.size() <= wanted.size())
        std::copy(opc->bytes.begin(), opc->bytes.end(), wanted.begin() + opc->start);
    return wanted;
}

std::vector<UnitStep> unitSteps(const std::vector<FlashRange>& units, std::span<const uint8_t> now,
                                std::span<const uint8_t> wanted, bool canProgramOnly) {
    std::vector<UnitStep> steps;
    for (const FlashRange& unit : units) {
        UnitStep step{unit, UnitChange::Equal};
        if (unit.start + unit.length > now.size() || unit.start + unit.length > wanted.size()) continue;
        const std::span<const uint8_t> old = part(now, unit);
        const std::span<const uint8_t> next = part(wanted, unit);
        if (!sameBytes(old, next))
            step.change = canProgramOnly && onlyClearsBits(old, next) ? UnitChange::ProgramOnly : UnitChange::Rewrite;
        steps.push_back(step);
    }
    return steps;
}

void writeDifferences(Run& run, image::Image& image, Plan plan, const std::vector<FlashRange>& units) {
    const base::RunSettings& s = run.settings;
    const bool canProgramOnly = programsWithoutErase(run);
    plan.unitsOnly = true;
    platform::print(run.io, "%s", planText(plan).c_str());

    if (s.dryRun) {
        const std::vector<uint8_t> now = readWholeFlash(run);
        OpcArea opc;
        if (s.skipOpc) opc = opcAreaWithoutSaving(run, now);
        const std::vector<uint8_t> wanted = wantedFlash(now, image, s.skipOpc ? &opc : nullptr);
        printCounts(run, countSteps(unitSteps(units, now, wanted, canProgramOnly)), canProgramOnly);
        platform::print(run.io, "%s", DRY_RUN_LINE);
        if (iceChip(run)) flash::iceReadSequence(run.link, true);
        return;
    }

    std::vector<uint8_t> now = backupBeforeChange(run);
    if (now.size() != run.flash.type.flashSize) now = readWholeFlash(run);

    QuietStretch quiet(run.io, run.usb);
    OpcArea opc;
    if (s.skipOpc) {
        opc = prepareOpcArea(run);
        layInOpcArea(image, opc);
    }
    const std::vector<uint8_t> wanted = wantedFlash(now, image, s.skipOpc ? &opc : nullptr);
    std::vector<UnitStep> steps = unitSteps(units, now, wanted, canProgramOnly);
    // A unit that an interrupted run left half done is written again.
    for (const FlashRange& unfinished : unfinishedSectors(run)) {
        for (UnitStep& step : steps)
            if (overlaps(step.unit, unfinished)) step.change = UnitChange::Rewrite;
    }
    const Counts counts = countSteps(steps);
    printCounts(run, counts, canProgramOnly);

    beginImageWrite(run, image.names);
    if (counts.rewrite + counts.programOnly == 0) {
        platform::print(run.io, "The flash already holds the image: nothing is erased or written.\n");
    } else {
        noteFlashStep(run, SECTOR_BY_SECTOR_STEP);
        UnitWriter writer(run, now, wanted);
        for (const UnitStep& step : steps)
            if (step.change != UnitChange::Equal) writeUnit(run, writer, step);
        checkWholeFlash(run, wanted);
    }
    run.flashChange.finished();
    quiet.end();
    if (iceChip(run)) {
        flash::iceReadSequence(run.link, true);
        platform::print(run.io, "\b\b\b\bFinished!(%04X)\n", imageDataSum(image, nullptr));
    } else {
        platform::print(run.io, "\b\b\b\bFinished! DataSum %04X, OPCSum %4X\n",
                        imageDataSum(image, s.skipOpc ? &opc : nullptr), opc.sum());
    }
    finishFlashChange(run);
}

}  // namespace veldrune::commands

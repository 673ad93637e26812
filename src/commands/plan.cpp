/*
 * Turns a plan into the text shown on the console and estimates how long the run takes. Both kinds
 * of plan, the one for a known chip and the one for an update through the drive's firmware, are
 * built as one string and go through the same print step. That step also adds the dry-run line and
 * returns true, and nothing here stops the run: the caller must end on true before it changes
 * anything. The estimates share the two rates per byte and round up to whole seconds.
 */
#include "commands/plan.h"

#include <algorithm>
#include <cstdio>

#include "commands/run.h"
#include "image/image.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

// Measured on real drives: a 512 KB backup in about 4 s, a 512 KB W (erase,
// programming and read-back) in about 49 s.
constexpr uint64_t BACKUP_NS_PER_BYTE = 7'600;
// For 512 KB this gives 524,288 x 93,500 ns = 49.0 s, and the backup rate above gives 3.98 s.
constexpr uint64_t WRITE_NS_PER_BYTE = 93'500;
// A flat charge, whatever the length of the erased range.
constexpr uint64_t ERASE_NS = 1'000'000'000;

// Digits is a minimum: 0x1F000 with 5 gives 1F000, while 0x100000 gives all six digits.
std::string hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// Count must be at least 1. For 0 the last bank would be first - 1, which wraps for bank 0.
std::string banks(uint32_t first, uint32_t count) {
    if (count == 1) return "bank " + std::to_string(first);
    return "banks " + std::to_string(first) + "-" + std::to_string(first + count - 1);
}

// To is exclusive and must not be 0: 0x1F000 and 0x20000 give 1F000-1FFFF.
std::string range(uint32_t from, uint32_t to) { return hex(from, 5) + "-" + hex(to - 1, 5); }

}  // namespace

std::vector<std::string> planFiles(const base::RunSettings& settings, int names) {
    // A negative count is raised to 0 before the cast, which would otherwise make it huge, and the
    // result is capped at the names there are.
    const size_t count = std::min(static_cast<size_t>(std::max(names, 0)), settings.fileNames.size());
    return std::vector<std::string>(settings.fileNames.begin(), settings.fileNames.begin() + static_cast<long>(count));
}

uint32_t writeSeconds(uint64_t bytes) {
    // Rounds up, so one 64 KB bank, 6.13 s, counts as 7 and any byte at all as at least 1.
    return static_cast<uint32_t>((bytes * WRITE_NS_PER_BYTE + 999'999'999) / 1'000'000'000);
}

uint32_t estimatedSeconds(const Plan& plan) {
    // /D: the flash read for the comparison and read back at the end; the
    // units that differ add theirs once they are known.
    if (plan.unitsOnly)
        return static_cast<uint32_t>((uint64_t{plan.flashSize} * BACKUP_NS_PER_BYTE * 2 + 999'999'999) / 1'000'000'000);
    // A full 512 KB write with backup adds 1 s, 3.98 s and 49.02 s, shown as 55. The sums need 64
    // bits, as 32 bits of nanoseconds end at about 4.3 s.
    uint64_t ns = plan.eraseTo > plan.eraseFrom ? ERASE_NS : 0;
    if (plan.backup) ns += uint64_t{plan.flashSize} * BACKUP_NS_PER_BYTE;
    ns += uint64_t{plan.bankCount} * image::BANK_SIZE * WRITE_NS_PER_BYTE;
    return static_cast<uint32_t>((ns + 999'999'999) / 1'000'000'000);
}

std::string planText(const Plan& plan) {
    std::string text = "Plan: " + plan.chip + ", " + std::to_string(plan.flashSize / 1024) + " KB\n";
    if (plan.unitsOnly)
        text += "  erase: only the sectors that differ from the flash (/D), found by reading it first\n";
    else if (plan.eraseFrom == 0 && plan.eraseTo >= plan.flashSize)
        text += "  erase: the whole chip\n";
    else
        text += "  erase: " + range(plan.eraseFrom, plan.eraseTo) + "\n";
    // An erase alone has no banks, so it gets neither a write line nor an OPC line.
    if (plan.bankCount > 0) {
        text += "  write: " + banks(plan.firstBank, plan.bankCount) + " from";
        for (const std::string& f : plan.files) text += " " + f;
        text += "\n";
        const uint32_t opcEnd = plan.opcStart + plan.opcLength;
        if (plan.opcApplies && plan.opc == Plan::Opc::FromFlash)
            text += "  OPC area: " + range(plan.opcStart, opcEnd) + " kept (saved to pwrcur.bin first)\n";
        if (plan.opcApplies && plan.opc == Plan::Opc::FromFile)
            text += "  OPC area: " + range(plan.opcStart, opcEnd) + " from pwrcur.bin\n";
        if (plan.opcApplies && plan.opc == Plan::Opc::NotKept)
            text += "  OPC area: not kept: the image replaces the drive's calibration (/O keeps it)\n";
    }
    text += plan.backup ? "  backup: the whole flash to backup-" + plan.chip + "-<date>-<time>.bin, first\n"
                        : std::string("  backup: none (VELDRUNE_NO_BACKUP=1)\n");
    text += "  time: about " + std::to_string(estimatedSeconds(plan)) + " s on a typical drive" +
            (plan.unitsOnly ? " to read and compare, and the sectors that differ\n" : "\n");
    return text;
}

namespace {

// The text goes through "%s" because it holds file names, where a percent sign would otherwise be
// read as a format.
bool printPlan(Run& run, const std::string& text) {
    platform::print(run.io, "%s", text.c_str());
    if (!run.settings.dryRun) return false;
    platform::print(run.io, "%s", DRY_RUN_LINE);
    return true;
}

}  // namespace

bool showPlan(Run& run, const Plan& plan) { return printPlan(run, planText(plan)); }

std::string dramPlanText(const DramPlan& plan) {
    // The same byte count gives the flash range the drive copies to and the programming time
    // below.
    const uint32_t bytes = plan.bankCount * image::BANK_SIZE;
    std::string text = "Plan: an update through the drive's firmware (its flash is not identified)\n";
    text += "  send: " + banks(0, plan.bankCount) + " from";
    for (const std::string& f : plan.files) text += " " + f;
    text += " into the drive's DRAM, 8 KB per packet\n";
    text += "  then: the drive copies its DRAM into its flash at " + range(0, bytes) + "\n";
    if (plan.backupSize == 0)
        text += "  backup: none (VELDRUNE_NO_BACKUP=1)\n";
    else
        text += "  backup: " + range(0, plan.backupSize) + " read through the drive's firmware to backup-flash-<date>-"
                "<time>.bin, first" + (plan.goesOnWithoutBackup ? " (without one if it cannot be read: /NOBACKUP)\n" : "\n");
    // The packets take little time; the drive programs its flash at about the
    // rate the tool itself does.
    const uint64_t ns = uint64_t{bytes} * WRITE_NS_PER_BYTE + uint64_t{plan.backupSize} * BACKUP_NS_PER_BYTE;
    // Four banks with a 512 KB backup take 24.51 s + 3.98 s, shown as 29.
    text += "  time: about " + std::to_string((ns + 999'999'999) / 1'000'000'000) + " s on a typical drive\n";
    return text;
}

bool showDramPlan(Run& run, const DramPlan& plan) { return printPlan(run, "\n" + dramPlanText(plan)); }

}  // namespace veldrune::commands

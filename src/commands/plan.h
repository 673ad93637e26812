// What a flash-changing run is about to do, said before its backup: the chip,
// the range erased and the banks written, the OPC area, the backup and an
// estimate of the time. With /DRYRUN the run stops after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/settings.h"

namespace veldrune::commands {

struct Run;

struct Plan {
    std::string chip;
    uint32_t flashSize = 0;
    // The erase: [eraseFrom, eraseTo), the whole chip when it is all of it.
    uint32_t eraseFrom = 0;
    uint32_t eraseTo = 0;
    // The banks written, back to back (none for E), and their files.
    uint32_t firstBank = 0;
    uint32_t bankCount = 0;
    std::vector<std::string> files;
    // The OPC area: kept from the flash (/O), from pwrcur.bin (/O /F), or not kept.
    enum class Opc { NotKept, FromFlash, FromFile } opc = Opc::NotKept;
    uint32_t opcStart = 0;
    uint32_t opcLength = 0;
    bool opcApplies = true;  // the command can keep an OPC area (W)
    bool backup = true;
    // /D: only the erase units that differ are erased and programmed; how
    // many is known once the flash is read.
    bool unitsOnly = false;
};

// The line that ends a dry run.
inline constexpr const char* DRY_RUN_LINE = "Dry run (/DRYRUN): nothing was erased, written or saved.\n";

// The estimated seconds to program and read back `bytes` on a typical drive.
uint32_t writeSeconds(uint64_t bytes);

// The names of the run's first `names` image files, as a plan lists them.
std::vector<std::string> planFiles(const base::RunSettings& settings, int names);

// The plan as the console shows it, one line each, ending in a line end.
std::string planText(const Plan& plan);

// The estimated seconds of the run on a typical drive: the backup read, and
// each written byte programmed and read back (one debug-mode exchange each,
// at the rates measured on real drives).
uint32_t estimatedSeconds(const Plan& plan);

// Prints the plan; with /DRYRUN also the line that nothing was changed, and
// returns true: the command then ends there.
bool showPlan(Run& run, const Plan& plan);

// What UW will do: the banks sent into the drive's DRAM, the drive's own copy
// into its flash (which the tool does not identify), the backup read through
// the drive's firmware first.
struct DramPlan {
    uint32_t bankCount = 0;
    std::vector<std::string> files;
    uint32_t backupSize = 0;  // bytes read for the backup; 0: none (VELDRUNE_NO_BACKUP=1)
    bool goesOnWithoutBackup = false;  // /NOBACKUP
};

std::string dramPlanText(const DramPlan& plan);
// As showPlan.
bool showDramPlan(Run& run, const DramPlan& plan);

}  // namespace veldrune::commands

// W with /D: the flash, read for the backup, is compared with the image
// erase unit by erase unit. A unit that holds the image already is left
// alone; one whose new bytes only clear bits is programmed without an erase;
// any other is erased, checked blank, programmed and read back before the
// next one is touched. The whole flash is read back at the end.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "commands/opc_area.h"
#include "commands/plan.h"
#include "commands/run.h"
#include "flash/erase.h"
#include "image/image.h"

namespace veldrune::commands {

// How one erase unit gets from what the flash holds to what it should hold.
enum class UnitChange : uint8_t {
    Equal,        // holds it already
    ProgramOnly,  // every new byte only clears bits of the old one
    Rewrite,      // erased, then programmed
};

struct UnitStep {
    flash::FlashRange unit;
    UnitChange change = UnitChange::Equal;
};

// The flash that the write leaves: `now` with the image's banks and then the
// OPC area (when given) laid over it.
std::vector<uint8_t> wantedFlash(std::span<const uint8_t> now, const image::Image& image, const OpcArea* opc);

// Unit by unit, what the write does. canProgramOnly: the chip programs over
// old bytes without an erase (a page-write or serial chip erases each page
// it writes: its units are rewritten or left alone).
std::vector<UnitStep> unitSteps(const std::vector<flash::FlashRange>& units, std::span<const uint8_t> now,
                                std::span<const uint8_t> wanted, bool canProgramOnly);

// W with /D once the image is laid out and every check is passed: the plan,
// the backup (or a plain read without one), the comparison, the units that
// differ, the read-back of the whole flash, "Finished!". units: the chip's
// erase units (flash::eraseUnits), not empty. Ends the run (fatalError)
// when a unit cannot be written.
void writeDifferences(Run& run, image::Image& image, Plan plan, const std::vector<flash::FlashRange>& units);

}  // namespace veldrune::commands

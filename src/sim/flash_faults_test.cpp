// The machine file's [drive.faults] and how the simulated parts fail with them.
#include <gtest/gtest.h>

#include "sim/machine.h"
#include "sim/machine_file.h"
#include "support/temp_dir.h"

namespace veldrune::sim {
namespace {

using veldrune::testing::TempDir;

// The text is appended right after the [drive.faults] header, so a case holds only keys of that
// table. Success gives the marker "(no error)" in place of a status text, so one string comparison
// serves both outcomes.
std::string errorOf(const std::string& faults) {
    TempDir dir;
    const auto result =
        Machine::fromToml("[[drive]]\nposition = 1\n[drive.faults]\n" + faults, dir.path(), "machine.toml");
    return result ? "(no error)" : result.status().text();
}

TEST(FaultKeys, EachBadKeyOrValueGivesOneLine) {
    // Each case is a TOML fragment and the whole message expected for it. Array entries are
    // counted from 1 in the messages: the bad address in the second table is reported as
    // program_fails[2].
    const std::pair<const char*, const char*> cases[] = {
        {"stuck = true\n", "machine.toml: drive[1].faults.stuck: unknown key"},
        {"erase_fails = 0\n",
         "machine.toml: drive[1].faults.erase_fails: expected a number of times from 1 or \"always\", got 0"},
        {"erase_fails = \"often\"\n",
         "machine.toml: drive[1].faults.erase_fails: expected a number of times from 1 or \"always\", got \"often\""},
        {"busy_forever = 1\n", "machine.toml: drive[1].faults.busy_forever: expected true or false, got 1"},
        {"no_drq = \"yes\"\n", "machine.toml: drive[1].faults.no_drq: expected true or false, got \"yes\""},
        {"program_fails = 5\n",
         "machine.toml: drive[1].faults.program_fails: expected an array of { address, times } tables, got 5"},
        {"program_fails = [7]\n",
         "machine.toml: drive[1].faults.program_fails[1]: expected { address = ..., times = ... }, got 7"},
        {"program_fails = [{ times = 2 }]\n", "machine.toml: drive[1].faults.program_fails[1].address: missing"},
        {"program_fails = [{ address = 1 }, { address = -1 }]\n",
         "machine.toml: drive[1].faults.program_fails[2].address: expected an integer from 0 to 16777215, got -1"},
        {"program_fails = [{ address = 1, times = -2 }]\n",
         "machine.toml: drive[1].faults.program_fails[1].times: expected a number of times from 1 or \"always\", got "
         "-2"},
        {"program_fails = [{ address = 1, count = 2 }]\n",
         "machine.toml: drive[1].faults.program_fails[1].count: unknown key"},
    };
    for (const auto& [toml, message] : cases) EXPECT_EQ(errorOf(toml), message) << toml;
    // Good keys must pass together. The address 0x80005 is accepted although it lies past the end
    // of a 512 KB part, because the check only knows the 24-bit range, and a table without times
    // is valid.
    EXPECT_EQ(errorOf("program_fails = [{ address = 0x80005, times = 2 }, { address = 7 }]\n"
                      "erase_fails = \"always\"\nbusy_forever = true\nno_drq = true\n"),
              "(no error)");
}

TEST(FaultKeys, ReachThePartAndTheController) {
    TempDir dir;
    auto machine = Machine::fromToml(
        "[[drive]]\nposition = 2\n[drive.faults]\nprogram_fails = [{ address = 0x80005, times = 2 }, { address = 7 }]\n"
        "erase_fails = 3\nno_drq = true\n",
        dir.path(), "machine.toml").value();
    // The drive is fetched by the position given in the file, 2, although it is the only one
    // there.
    const FlashFaults& faults = machine->drive(2)->flash().faults();
    // Addresses decode as the 512 KB part decodes them.
    ASSERT_EQ(faults.programFails.size(), 2u);
    // setFaults reduces the address modulo the size: 0x80005 % 0x80000 = 5, with the count of 2
    // kept.
    EXPECT_EQ(faults.programFails[0], (std::pair<uint32_t, int64_t>{5, 2}));
    // A table without times means that each program of the cell fails.
    EXPECT_EQ(faults.programFails[1], (std::pair<uint32_t, int64_t>{7, FlashFaults::ALWAYS}));
    EXPECT_EQ(faults.eraseFails, 3);
    EXPECT_FALSE(faults.busyForever);
    // no_drq ends up in the drive's configuration, not among the faults of the flash part.
    EXPECT_TRUE(machine->drive(2)->config().noAutoPageDrq);
}

// JEDEC cycles straight to a part (standard set of a full-decoding part).
void command(FlashPart& part, uint8_t code, uint64_t& now) {
    // The clock is passed by reference and moves on 1 us per cycle, so the caller's time already
    // includes the three cycles.
    part.write(0x5555, 0xAA, now += 1000);
    part.write(0x2AAA, 0x55, now += 1000);
    part.write(0x5555, code, now += 1000);
}

TEST(PartFaults, ProgramEraseAndBusyFailAsConfigured) {
    auto part = makeFlashPart(*findChipModel("SST39SF040"));
    FlashFaults faults;
    // Two programs of cell 0x100 are refused. The part counts its own copy down, so the local
    // struct keeps the 2.
    faults.programFails = {{0x100, 2}};
    faults.eraseFails = 1;
    part->setFaults(faults);
    uint64_t now = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        command(*part, 0xA0, now);
        part->write(0x100, 0x12, now += 1000);
        // The 1 ms step takes the clock past the program time. While the part is busy a read would
        // give the status byte and the next command would be ignored.
        now += 1'000'000;
        // Attempts 0 and 1 use up the count and leave 0xFF; the third gives 0xFF & 0x12 = 0x12.
        EXPECT_EQ(part->read(0x100, now), attempt < 2 ? 0xFF : 0x12) << attempt;
    }
    // The first erase leaves the cells, goes busy all the same; the second erases.
    for (uint8_t expected : {0x12, 0xFF}) {
        // An erase takes six cycles: the unlock pair with 0x80, then the unlock pair again with
        // the erase code 0x10.
        command(*part, 0x80, now);
        command(*part, 0x10, now);
        EXPECT_TRUE(part->busy(now));
        // A chip erase lasts much longer than a byte program, hence a full second here.
        now += 1'000'000'000;
        EXPECT_EQ(part->read(0x100, now), expected);
    }
    // Setting new faults replaces the whole set, so clearing the struct first leaves busyForever
    // as the only fault.
    faults = {};
    faults.busyForever = true;
    part->setFaults(faults);
    command(*part, 0xA0, now);
    part->write(0x200, 0x00, now += 1000);
    // With busyForever the end time is the largest uint64_t, so the part is still busy an hour
    // later.
    EXPECT_TRUE(part->busy(now + 3'600'000'000'000));
    // Each status read flips bit 0x40 while DQ7 stays put, so two successive reads cannot be
    // equal.
    EXPECT_NE(part->read(0x200, now + 1000), part->read(0x200, now + 2000)) << "DQ6 toggles for ever";
}

TEST(PartFaults, BootBlockPartsEraseTheSectorThatHoldsTheAddress) {
    // The expected sector is the half-open range from..to, so to is the first cell after it.
    struct Case {
        const char* chip;
        uint32_t address;
        uint32_t from;
        uint32_t to;
    };
    // The small sectors sit at the bottom of the first chip and at the top of the second. Several
    // addresses are the first or last byte of a sector (0x6000, 0x5FFF, 0x37FFF), where a boundary
    // that is off by one would show.
    const Case cases[] = {
        {"MBM29LV800BA", 0x0000, 0x0000, 0x4000},   {"MBM29LV800BA", 0x5FFF, 0x4000, 0x6000},
        {"MBM29LV800BA", 0x6000, 0x6000, 0x8000},   {"MBM29LV800BA", 0xABCD, 0x8000, 0x10000},
        {"MBM29LV800BA", 0xF1234, 0xF0000, 0x100000}, {"EN29F002T", 0x2FFFF, 0x20000, 0x30000},
        {"EN29F002T", 0x37FFF, 0x30000, 0x38000},   {"EN29F002T", 0x39000, 0x38000, 0x3A000},
        {"EN29F002T", 0x3B000, 0x3A000, 0x3C000},   {"EN29F002T", 0x3FFFF, 0x3C000, 0x40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.chip << " " << std::hex << c.address);
        const ChipModel& model = *findChipModel(c.chip);
        // The lookup is checked on its own first, then through a real erase command below.
        const SectorSpan span = sectorOf(model, c.address);
        EXPECT_EQ(span.start, c.from);
        EXPECT_EQ(span.start + span.length, c.to);
        auto part = makeFlashPart(model);
        // With all cells at 0x00, an 0xFF afterwards can only come from the erase.
        std::fill(part->cells().begin(), part->cells().end(), uint8_t{0x00});
        // The byte-mode parts answer the alternate set: 0xAAA / 0x555.
        uint64_t now = 0;
        // These are the first five cycles of a sector erase; the sixth carries the sector address
        // and is written separately.
        for (auto [address, value] : {std::pair{0xAAAu, 0xAA}, {0x555u, 0x55}, {0xAAAu, 0x80}, {0xAAAu, 0xAA},
                                      {0x555u, 0x55}})
            part->write(address, static_cast<uint8_t>(value), now += 1000);
        // The cells change with this write, not when the busy time ends, so the array can be
        // examined without moving the clock.
        part->write(c.address, 0x30, now += 1000);
        const std::vector<uint8_t>& cells = part->cells();
        // The cells just inside and just outside both ends are checked. For a sector at 0, from -
        // 1 wraps to 0xFFFFFFFF, and for the last sector to equals the size; the bounds test skips
        // both.
        for (uint32_t i : {c.from - 1, c.from, c.to - 1, c.to}) {
            if (i >= cells.size()) continue;
            EXPECT_EQ(cells[i], (i >= c.from && i < c.to) ? 0xFF : 0x00) << std::hex << i;
        }
        // The total count shows that no distant cell was erased either: 0x4000 to 0x6000 must give
        // exactly 8192.
        EXPECT_EQ(std::count(cells.begin(), cells.end(), 0xFF), static_cast<long>(c.to - c.from));
    }
}

}  // namespace
}  // namespace veldrune::sim

// Identification of every catalogue chip through both byte access methods,
// the check report and W29C040 unlock, and the fallbacks for a chip that the
// flash-type file does not name.
#include "flash/identify.h"

#include <gtest/gtest.h>

#include <set>

#include "base/error_code.h"
#include "support/link_support.h"
#include "sim/jedec_flash.h"
#include "sim/page_write_flash.h"
#include "support/temp_dir.h"

namespace veldrune::flash {
namespace {

using link::test::Bench;
using link::test::BusCycle;
using link::test::commandCycles;
using link::test::cyclesAre;
using link::test::machineToml;
using link::test::readCycle;
using link::test::writeCycle;

// The type file in the build directory, so that these tests also check its rows against the
// simulated chips.
std::string shippedTypeFile() { return (veldrune::testing::buildDir() / "veldrune.typ").string(); }

// The defaults ask for a silent identification with the shipped type file and the first kind of
// serial flash; a test names just what it changes.
IdentifyOptions options(bool checkAndUnlock = false, bool stSerialFlash = false,
                        std::string typeFile = shippedTypeFile()) {
    IdentifyOptions o;
    o.checkAndUnlock = checkAndUnlock;
    o.stSerialFlash = stSerialFlash;
    o.typeFilePath = std::move(typeFile);
    return o;
}

// Cycles in order, built from pieces.
struct Cycles {
    std::vector<BusCycle> list;
    // Appends the cycles of one command. Like read and write it returns the object itself, so a
    // whole expected run can be chained in bus order.
    Cycles& command(uint8_t c, bool alternate = false) {
        for (const BusCycle& b : commandCycles(c, alternate)) list.push_back(b);
        return *this;
    }
    Cycles& read(std::initializer_list<uint32_t> addresses) {
        for (uint32_t a : addresses) list.push_back(readCycle(a));
        return *this;
    }
    Cycles& write(uint32_t address, uint8_t value) {
        list.push_back(writeCycle(address, value));
        return *this;
    }
};

// The ID-mode entry and the three ID reads of the first pass.
Cycles firstPass() {
    Cycles c;
    // Reset comes before ID mode so that the chip starts from read mode. The device code is read
    // at 1 here; the pass with the alternate command addresses reads it at 2 instead.
    c.command(0xF0).command(0x90).read({0, 1, 3});
    return c;
}

// Goes through the whole trace and keeps the latest value sent to the data port of the link's
// channel. If nothing was written, -1 becomes 0xFF, which cannot be mistaken for the reset command
// 0xF0.
uint8_t lastDataByteWritten(Bench& bench) {
    int last = -1;
    for (const sim::TraceEntry& e : bench.trace())
        if (e.out && e.port == bench.link.channelBase + link::REG_DATA_BYTE) last = e.value;
    return static_cast<uint8_t>(last);
}

// What identification must leave in FlashState for one chip. The alternate column marks chips that
// are found only in the second pass, and stSerialFlash is an input: the status value 0x71 tells
// that a flash is serial but not which of the two parts it is.
struct ChipCase {
    const char* chip;
    uint16_t algorithm;
    uint32_t flashSize;
    uint32_t sectorSize;
    uint32_t pageSize;
    bool alternate;
    bool stSerialFlash;
};

// The pageSize column follows the algorithm. JEDEC rows keep FlashState's default of 128,
// WRT_ATMEL rows take the sector size (W29C020: 0x80), and serial parts get 4096 or, for the ST
// part, 65536 whatever their sector size.
const ChipCase kChips[] = {
    {"SST39SF010A", WRT_JEDEC, 0x20000, 0x1000, 128, false, false},
    {"SST39SF040", WRT_JEDEC, 0x80000, 0x1000, 128, false, false},
    {"SST39VF080", WRT_JEDEC, 0x100000, 0x10000, 128, false, false},
    {"W39F010", WRT_JEDEC, 0x20000, 0x1000, 128, false, false},
    {"Am29F040B", WRT_JEDEC, 0x80000, 0x10000, 128, false, false},
    {"Am29LV008BB", WRT_JEDEC, 0x100000, 0x10000, 128, false, false},
    {"MX29F040", WRT_JEDEC, 0x80000, 0x10000, 128, false, false},
    {"MX29F022B", WRT_JEDEC, 0x40000, 0x10000, 128, false, false},
    {"A29040B", WRT_JEDEC, 0x80000, 0x10000, 128, false, false},
    {"AT49F040", WRT_JEDEC, 0x80000, 0x10000, 128, false, false},
    {"W49F002U", WRT_JEDEC, 0x40000, 0x10000, 128, false, false},
    {"MBM29LV800BA", WRT_JEDEC, 0x100000, 0x10000, 128, true, false},
    {"EN29F002T", WRT_JEDEC, 0x40000, 0x10000, 128, true, false},
    {"F49B002UA", WRT_JEDEC, 0x40000, 0x1000, 128, false, false},
    {"F29C51002T", WRT_JEDEC, 0x40000, 0x200, 128, false, false},
    {"W29C040", WRT_ATMEL, 0x80000, 0x100, 0x100, false, false},
    {"W29C020", WRT_ATMEL, 0x40000, 0x80, 0x80, false, false},
    {"AT29C040A", WRT_ATMEL, 0x80000, 0x100, 0x100, false, false},
    {"AT29C010A", WRT_ATMEL, 0x20000, 0x80, 0x80, false, false},
    {"SST25VF040", WRT_SERIAL, 0x80000, 0x1000, 4096, false, false},
    {"M25P40", WRT_SERIAL, 0x80000, 0x10000, 65536, false, true},
};

// Keeps the table complete: a chip added to the catalogue fails here until it has a row. The
// opposite direction, a row without a catalogue chip, is caught by the null check in the next
// test.
TEST(IdentifyFlash, TheCaseTableNamesEveryCatalogueChipButTheIce28lf010) {
    std::set<std::string> listed;
    for (const ChipCase& c : kChips) listed.insert(c.chip);
    for (const sim::ChipModel& model : sim::chipCatalogue()) {
        // This kind has no JEDEC identification, so identifyFlash has nothing to find on it.
        if (model.kind == sim::ChipKind::Ice) continue;
        EXPECT_TRUE(listed.count(model.name)) << model.name << " has no case";
    }
}

// Codes are compared with the simulator's own model, while sizes and algorithm come from the
// table, so an error in a type-file row shows up against one or the other.
TEST(IdentifyFlash, EveryCatalogueChipThroughBothMethods) {
    for (const ChipCase& c : kChips) {
        const sim::ChipModel* model = sim::findChipModel(c.chip);
        ASSERT_NE(model, nullptr) << c.chip;
        const bool serial = c.algorithm == WRT_SERIAL;
        // Each style runs at its own drive position, which exercises a different setup of the
        // bench along with the other way of addressing the flash.
        for (uint8_t sataStyle : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << c.chip << (sataStyle ? " sata" : " ide"));
            const int position = sataStyle ? 2 : 1;
            Bench bench(machineToml(position, sataStyle ? "sata" : "ide", c.chip), position, sataStyle);
            bench.openFlashWindow();
            FlashState flash;
            ASSERT_TRUE(identifyFlash(bench.link, flash, options(false, c.stSerialFlash)));
            EXPECT_EQ(flash.type.chipName, c.chip);
            EXPECT_EQ(flash.type.manufacturerCode, model->manufacturer);
            EXPECT_EQ(flash.type.deviceCode, model->device);
            EXPECT_EQ(flash.type.algorithm, c.algorithm);
            EXPECT_EQ(flash.writeAlgorithm, c.algorithm);
            EXPECT_EQ(flash.type.flashSize, c.flashSize);
            EXPECT_EQ(flash.type.sectorSize, c.sectorSize);
            EXPECT_EQ(flash.pageSize, c.pageSize);
            EXPECT_EQ(flash.alternateAddressSet, c.alternate);
            EXPECT_EQ(bench.machine().console(), "") << "nothing printed without a check";
            if (serial) {
                // The status read is the whole expected trace: the serial branch works from the
                // type file alone and sends no command, not even a reset.
                EXPECT_TRUE(bench.traceSince(0, bench.expect().in(link::REG_STATUS, 0x71)))
                    << "a serial flash is not touched";
            } else {
                // The page-write parts must pass this cast as well, since the mode is checked for
                // every parallel chip in the table.
                auto* jedec = dynamic_cast<sim::JedecFlash*>(&bench.drive().flash());
                ASSERT_NE(jedec, nullptr);
                EXPECT_EQ(jedec->mode(), sim::JedecFlash::Mode::Read);
                // A chip left in ID mode would answer later reads with its codes instead of its
                // contents.
                EXPECT_EQ(lastDataByteWritten(bench), 0xF0) << "the last command is the reset";
            }
        }
    }
}

// This chip has neither protection quirk, so the report takes its plain form. The value 0x1c set
// as ID byte 3 must come out as ManuId1.
TEST(IdentifyFlash, CheckReportOfAChipWithoutProtectionBits) {
    Bench bench(machineToml(1, "ide", "SST39SF040", "", "id_byte3 = 0x1c\n"));
    link::test::RecordingFlash& chip = bench.recordFlash();
    bench.openFlashWindow();
    FlashState flash;
    ASSERT_TRUE(identifyFlash(bench.link, flash, options(true)));
    EXPECT_EQ(bench.machine().console(), "\nManuId : bf    ManuId1 : 1c    bDevId : b7    \n");
    // IDE style: the features register carries bits 17-19 of 0x7FFF2 for that
    // read and 0 again for the reset that follows.
    EXPECT_TRUE(cyclesAre(chip.cycles, firstPass().read({2, 0x7FFF2}).command(0xF0).list));
}

// Only bit 0 of ID byte 2 decides: 0xFE has the other seven bits set and still reads as
// unprotected, while 0x03 reads as protected. The last case reaches the same form of report with
// other chip codes.
TEST(IdentifyFlash, CheckReportTellsTheProtectionBit) {
    struct Case {
        std::string chipLines;
        const char* firstLine;
    };
    const Case cases[] = {
        {"id_byte2 = 0x01\n", "\nManuId : 40    ManuId1 : 0    bDevId : 2    Protected\n"},
        {"id_byte2 = 0x00\n", "\nManuId : 40    ManuId1 : 0    bDevId : 2    Unprotected\n"},
        {"id_byte2 = 0xFE\nid_byte3 = 0x33\n", "\nManuId : 40    ManuId1 : 33    bDevId : 2    Unprotected\n"},
        {"manufacturer = 0x7F\ndevice = 0xAF\nid_byte2 = 0x03\n",
         "\nManuId : 7f    ManuId1 : 0    bDevId : af    Protected\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chipLines);
        Bench bench(machineToml(1, "ide", "F29C51002T", "", c.chipLines));
        bench.openFlashWindow();
        FlashState flash;
        // The result is not checked, because the report is printed before the codes are looked up
        // and so does not depend on a matching row.
        identifyFlash(bench.link, flash, options(true));
        // A search backwards from position 0 can match only at the start. Text after the first
        // line is allowed, as each further lookup prints a report of its own.
        EXPECT_EQ(bench.machine().console().rfind(c.firstLine, 0), 0u) << bench.machine().console();
    }
}

// Follows the longest path through the check: the normal ID reads, a protection query that reads
// the codes and both flags again, then one unlock for each flag that reads 0xFF. The final reset
// belongs to identifyFlash, not to the unlock.
TEST(IdentifyFlash, W29c040WithLockedBootBlocksIsQueriedReportedAndUnlockedTwice) {
    Bench bench(machineToml(2, "sata", "W29C040", "", "boot_blocks_locked = true\n"), 2, 1);
    link::test::RecordingFlash& chip = bench.recordFlash();
    // The recorder wraps the real part, and the lock state has to be asked of the part itself.
    auto& part = dynamic_cast<sim::PageWriteFlash&>(chip.inner());
    ASSERT_TRUE(part.lowBootBlockLocked());
    bench.openFlashWindow();
    FlashState flash;
    ASSERT_TRUE(identifyFlash(bench.link, flash, options(true)));
    EXPECT_EQ(bench.machine().console(),
              "\nManuId : da   ManuId1 : 0   bDevId : 46   0x00000 : ff   0x7C000 : ff\n");
    // The flags at 2 and 0x7FFF2 are read once before the quirks are looked at, so these two reads
    // appear for every chip that is checked, also when the values are then replaced by those of
    // the query.
    Cycles expected = firstPass().read({2, 0x7FFF2});
    expected.command(0xF0).command(0x80).command(0x60).read({0, 1, 2, 0x7FFF2});
    expected.command(0xF0).command(0x80).command(0x40).write(0x2AAA, 0xAA);
    // The second unlock repeats the full sequence from the reset on, because each flag is tested
    // separately after both have been read.
    expected.command(0xF0).command(0x80).command(0x40).write(0x2AAA, 0xAA);
    expected.command(0xF0);
    ASSERT_TRUE(cyclesAre(chip.cycles, expected.list));
    EXPECT_FALSE(part.lowBootBlockLocked());
    EXPECT_FALSE(part.highBootBlockLocked());
    EXPECT_EQ(flash.type.chipName, "W29C040");
    EXPECT_EQ(flash.pageSize, 0x100u);
    // 100 ms after each unlock write.
    for (size_t i = 0; i + 1 < chip.cycles.size(); ++i) {
        // The last cycle needs no check: it belongs to the closing reset, and leaving it out of
        // the loop keeps the access to the next cycle inside the list.
        const BusCycle& c = chip.cycles[i];
        if (c.write && c.address == 0x2AAA && c.value == 0xAA) {
            // The times are in nanoseconds, so this is the 100 ms delay, measured from the unlock
            // write to the next cycle on the bus.
            EXPECT_GE(chip.cycles[i + 1].timeNs - c.timeNs, 100'000'000u);
        }
    }
}

// On an IDE-style drive the flag's address needs 0x7FFF2 >> 17 = 3 in the features register. If
// the register were not put back to 0, the unlock cycle meant for 0x5555 would land at 0x65555.
TEST(IdentifyFlash, IdeStyleW29c040WithOnlyTheHighBootBlockLockedIsUnlocked) {
    Bench bench(machineToml(1, "ide", "W29C040", "", "high_boot_block_locked = true\n"));
    link::test::RecordingFlash& chip = bench.recordFlash();
    auto& part = dynamic_cast<sim::PageWriteFlash&>(chip.inner());
    ASSERT_TRUE(part.highBootBlockLocked());
    ASSERT_FALSE(part.lowBootBlockLocked());
    bench.openFlashWindow();
    FlashState flash;
    ASSERT_TRUE(identifyFlash(bench.link, flash, options(true)));
    EXPECT_EQ(bench.machine().console(),
              "\nManuId : da   ManuId1 : 0   bDevId : 46   0x00000 : 0   0x7C000 : ff\n");
    // The flag is read at 0x7FFF2 itself; the accesses after it are in bank 0 again.
    Cycles expected = firstPass().read({2, 0x7FFF2});
    expected.command(0xF0).command(0x80).command(0x60).read({0, 1, 2, 0x7FFF2});
    expected.command(0xF0).command(0x80).command(0x40).write(0x2AAA, 0xAA);
    expected.command(0xF0);
    EXPECT_TRUE(cyclesAre(chip.cycles, expected.list));
    EXPECT_FALSE(part.highBootBlockLocked());
}

// A W29C040 whose protection query answers the given bytes for the two boot blocks.
class W29c040Answering : public sim::PageWriteFlash {
public:
    // The base class gets the catalogue's W29C040 model, so the part is still identified by its
    // usual codes and row.
    W29c040Answering(uint8_t low, uint8_t high) : PageWriteFlash(*sim::findChipModel("W29C040")), low_(low), high_(high) {}

protected:
    // Just the two flag addresses are answered from the constructor's values. The rest goes to the
    // base class, because the codes at 0 and 1 are read again during the query and printed in the
    // report.
    uint8_t protectionQueryByte(uint32_t index) const override {
        if (index == 2) return low_;
        if (index == 0x7FFF2) return high_;
        return PageWriteFlash::protectionQueryByte(index);
    }

private:
    uint8_t low_;
    uint8_t high_;
};

// The flag must be exactly 0xFF to cause an unlock. The last case uses 0xFE and 0x7F, each one bit
// short of it, and expects none.
TEST(IdentifyFlash, W29c040GetsOneUnlockForEachBootBlockThatReadsFF) {
    struct Case {
        uint8_t p;
        uint8_t t;
        int unlocks;
        const char* line;
    };
    const Case cases[] = {
        {0xFF, 0x00, 1, "\nManuId : da   ManuId1 : 0   bDevId : 46   0x00000 : ff   0x7C000 : 0\n"},
        {0x00, 0xFF, 1, "\nManuId : da   ManuId1 : 0   bDevId : 46   0x00000 : 0   0x7C000 : ff\n"},
        {0x00, 0x00, 0, "\nManuId : da   ManuId1 : 0   bDevId : 46   0x00000 : 0   0x7C000 : 0\n"},
        {0xFE, 0x7F, 0, "\nManuId : da   ManuId1 : 0   bDevId : 46   0x00000 : fe   0x7C000 : 7f\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Bench bench(machineToml(1, "sata", "W29C040"), 1, 1);
        link::test::RecordingFlash& chip = bench.recordFlash(std::make_unique<W29c040Answering>(c.p, c.t));
        bench.openFlashWindow();
        FlashState flash;
        ASSERT_TRUE(identifyFlash(bench.link, flash, options(true)));
        EXPECT_EQ(bench.machine().console(), c.line);
        Cycles expected = firstPass().read({2, 0x7FFF2});
        expected.command(0xF0).command(0x80).command(0x60).read({0, 1, 2, 0x7FFF2});
        // The unlock cycles are the same for either flag, so the list shows how many were sent and
        // the console line shows which flag read 0xFF.
        for (int i = 0; i < c.unlocks; ++i) expected.command(0xF0).command(0x80).command(0x40).write(0x2AAA, 0xAA);
        expected.command(0xF0);
        EXPECT_TRUE(cyclesAre(chip.cycles, expected.list));
    }
}

// The fallbacks run in a fixed order: the second ID location if the first code was 0x7F, then a
// whole new pass with the alternate addresses, then failure. A lookup moves on to the next
// fallback when the row it returns has ff for both codes.
TEST(IdentifyFlash, UnknownChipGoesThroughEveryFallbackThenResetsAndFails) {
    struct Case {
        const char* label;
        std::string chipLines;
        bool secondIdTriedBefore;
        std::vector<BusCycle> cycles;
        bool secondIdTriedAfter;
    };
    Cycles plain = firstPass();
    // The last reset uses the standard addresses again, since the alternate set is switched off
    // before it is sent.
    plain.command(0xF0, true).command(0x90, true).read({0, 2, 3}).command(0xF0);
    Cycles continuation = firstPass();
    // The codes at 0x100 and 0x101 are looked up without a new ID-mode command. In the alternate
    // pass they are not read again, because secondIdTried is set by then.
    continuation.read({0x100, 0x101});
    continuation.command(0xF0, true).command(0x90, true).read({0, 2, 3}).command(0xF0);
    Cycles secondRun = firstPass();
    secondRun.command(0xF0, true).command(0x90, true).read({0, 2, 3}).command(0xF0);
    const Case cases[] = {
        {"no continuation code", "manufacturer = 0x12\ndevice = 0x34\n", false, plain.list, false},
        {"continuation code", "manufacturer = 0x12\ndevice = 0x34\ncontinuation = true\n", false, continuation.list, true},
        {"second ID already read in this run", "manufacturer = 0x12\ndevice = 0x34\ncontinuation = true\n", true,
         secondRun.list, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bench bench(machineToml(1, "ide", "SST39SF040", "", c.chipLines));
        link::test::RecordingFlash& chip = bench.recordFlash();
        bench.openFlashWindow();
        FlashState flash;
        // identifyFlash clears alternateAddressSet at its start but leaves this flag as it is, so
        // a second call on the same state skips the second ID location.
        flash.secondIdTried = c.secondIdTriedBefore;
        EXPECT_FALSE(identifyFlash(bench.link, flash, options()));
        EXPECT_TRUE(cyclesAre(chip.cycles, c.cycles));
        // The flag must be off after a failure, or later commands through this state would go to
        // the alternate addresses.
        EXPECT_FALSE(flash.alternateAddressSet);
        EXPECT_EQ(flash.secondIdTried, c.secondIdTriedAfter);
        EXPECT_EQ(bench.machine().console(), "");
        auto& jedec = dynamic_cast<sim::JedecFlash&>(chip.inner());
        EXPECT_EQ(jedec.mode(), sim::JedecFlash::Mode::Read);
    }
}

// Both cases must finish in the first pass: the row that is returned does not have ff for both
// codes, so no fallback starts. The algorithm word is checked only on that row, which is why
// SERIAL on the ff ff row does no harm here.
TEST(IdentifyFlash, RowsOfAnotherTypeFile) {
    // Numbers in the file are hexadecimal without a prefix: 80 as the sector size of LASTCHIP
    // gives the page size 0x80 expected below.
    const std::string head = "/ serial rows first\n0 1 SERIAL 80000 1000 SST25VF040\n0 2 SERIAL 80000 10000 M25P40\n";
    struct Case {
        const char* label;
        std::string file;
        std::string chipLines;
        std::string name;
        uint16_t algorithm;
        uint32_t pageSize;
    };
    const Case cases[] = {
        // No row names the chip and the last line is an ordinary row: that row is taken.
        {"last row taken", head + "bf b7 WRT_JEDEC 80000 1000 SST39SF040\n55 66 WRT_ATMEL 40000 80 LASTCHIP\n",
         "manufacturer = 0x12\ndevice = 0x34\n", "LASTCHIP", WRT_ATMEL, 0x80},
        // The ff ff row's word is never used: a chip that another row names is identified.
        {"ff ff row of another word", head + "bf b7 WRT_JEDEC 80000 1000 NAMED\nff ff SERIAL 80000 10000 UNKNOWN\n",
         "", "NAMED", WRT_JEDEC, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        veldrune::testing::TempDir dir;
        veldrune::testing::writeText(dir / "veldrune.typ", c.file);
        Bench bench(machineToml(1, "ide", "SST39SF040", "", c.chipLines));
        link::test::RecordingFlash& chip = bench.recordFlash();
        bench.openFlashWindow();
        FlashState flash;
        ASSERT_TRUE(identifyFlash(bench.link, flash, options(false, false, (dir / "veldrune.typ").string())));
        // In the first case the chip answers 12 34 while the row taken says 55 66: the state
        // describes the row, not the codes that were read.
        EXPECT_EQ(flash.type.chipName, c.name);
        EXPECT_EQ(flash.type.algorithm, c.algorithm);
        EXPECT_EQ(flash.writeAlgorithm, c.algorithm);
        EXPECT_EQ(flash.pageSize, c.pageSize);
        EXPECT_TRUE(cyclesAre(chip.cycles, firstPass().command(0xF0).list));
    }
}

// A parallel chip's row with a word other than WRT_ATMEL or WRT_JEDEC (the
// word is compared with its case) would take the chip for a serial flash:
// refused, with the chip back in read mode.
TEST(IdentifyFlash, ParallelRowWithAnUnknownAlgorithmIsRefused) {
    veldrune::testing::TempDir dir;
    veldrune::testing::writeText(dir / "veldrune.typ", "0 1 SERIAL 80000 1000 SST25VF040\nbf b7 wrt_jedec 80000 1000 LOWER\n");
    Bench bench(machineToml(1, "ide", "SST39SF040"));
    link::test::RecordingFlash& chip = bench.recordFlash();
    bench.openFlashWindow();
    FlashState flash;
    const base::Status identified = identifyFlash(bench.link, flash, options(false, false, (dir / "veldrune.typ").string()));
    // Unusable, rather than NotFound, tells the caller that a row was found and the type file
    // itself is the problem.
    EXPECT_EQ(identified.kind(), base::Status::Kind::Unusable) << "the row was taken";
    EXPECT_TRUE(cyclesAre(chip.cycles, firstPass().command(0xF0).list));
    // The message must quote the codes, the chip name and the word as they stand in the file, so
    // that the user can find the row to correct.
    EXPECT_NE(identified.detail().find("row bf b7 LOWER names the write algorithm wrt_jedec"), std::string::npos);
}

// The extra reads come after the row has been taken, so their values change the bus cycles but not
// the result. Reading stops at the first byte other than 0x7F (7F at 4, then 01 at 8, ends at 8)
// and in any case after address 12.
TEST(IdentifyFlash, F49b002uaReadsItsExtraIdBytesUntilOneIsNot7F) {
    struct Case {
        std::string chipLines;
        std::vector<uint32_t> reads;
    };
    const Case cases[] = {
        {"", {4, 8, 12}},  // the catalogue part: 7F, 7F, 8C
        {"extra_id_bytes = [[4, 0x7F], [8, 0x01]]\n", {4, 8}},
        {"extra_id_bytes = [[4, 0x00]]\n", {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chipLines);
        Bench bench(machineToml(2, "sata", "F49B002UA", "", c.chipLines), 2, 1);
        link::test::RecordingFlash& chip = bench.recordFlash();
        bench.openFlashWindow();
        FlashState flash;
        ASSERT_TRUE(identifyFlash(bench.link, flash, options()));
        Cycles expected = firstPass();
        // ID mode is entered anew before each extra read, without a reset in between.
        for (uint32_t a : c.reads) expected.command(0x90).read({a});
        expected.command(0xF0);
        EXPECT_TRUE(cyclesAre(chip.cycles, expected.list));
    }
}

// One parallel and one serial chip, because each kind looks up the type file in a branch of its
// own and both must report the missing file.
TEST(IdentifyFlash, MissingTypeFileEndsTheRun) {
    veldrune::testing::TempDir dir;
    for (const char* chip : {"SST39SF040", "SST25VF040"}) {
        SCOPED_TRACE(chip);
        Bench bench(machineToml(1, "ide", chip));
        bench.openFlashWindow();
        FlashState flash;
        const base::Status identified =
            identifyFlash(bench.link, flash, options(false, false, (dir / "veldrune.typ").string()));
        // CannotOpen has to stay distinct from NotFound, which would blame the chip for a missing
        // file.
        EXPECT_EQ(identified.kind(), base::Status::Kind::CannotOpen) << "identification went on without the file";
    }
}

}  // namespace
}  // namespace veldrune::flash

// W with /D: only the erase units that differ are erased and programmed, the
// rest of the chip is never touched, the whole flash reads back as the image,
// and a run that nothing differs for changes nothing.
#include <gtest/gtest.h>

#include <string>

#include "sim/optical_drive.h"
#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

using Bytes = std::vector<uint8_t>;

sim::FlashPart::Cycles cyclesOf(SimulatedPc& pc) { return pc.machine().drive(2)->flash().cycles(); }

struct DiffCase {
    std::string name;
    std::string chip;
    std::string dialect;
    uint32_t size;
    uint32_t units;
    std::string counts;  // after "Compared with the flash: "
    // Operations of the chip for the two changed units.
    uint64_t erases;
    uint64_t rewrites;
};

class DifferentialWrite : public ::testing::TestWithParam<DiffCase> {};

// The image: the flash with a few bytes at 0x4100 set to other values (an
// erase is needed) and one byte at 0x30007 with bits cleared only.
Bytes changedImage(const Bytes& flash) {
    Bytes image = flash;
    for (uint32_t a = 0x4100; a < 0x4110; ++a) image[a] = static_cast<uint8_t>(~flash[a] | 0x01);
    image[0x30007] = static_cast<uint8_t>(flash[0x30007] & 0x80) == 0 ? 0x00 : 0x80;
    if (image[0x30007] == flash[0x30007]) image[0x30007] = 0x00;
    return image;
}

TEST_P(DifferentialWrite, ChangesOnlyTheUnitsThatDifferAndThenNothing) {
    const DiffCase& c = GetParam();
    SimulatedPc pc(oneDrive(2, c.dialect, c.chip));
    Bytes flash = pc.fillFlash(c.size, 3);
    flash[0x30007] |= 0x81;  // a byte with bits to clear
    writeBytes(pc.path("flash.bin"), flash);
    const Bytes image = changedImage(flash);
    writeBytes(pc.path("new.bin"), image);

    // Every run builds the machine anew: its chip counts that run's operations.
    const std::string line = c.dialect == "sata" ? "2 w /D /SATA new.bin" : "2 w /D new.bin";
    const ToolResult result = pc.run(line);
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), image));
    EXPECT_NE(result.console.find("Compared with the flash: " + c.counts), std::string::npos) << result.console;
    EXPECT_NE(result.console.find("Reading back the whole flash.....Ok!\n"), std::string::npos) << result.console;
    const sim::FlashPart::Cycles written = cyclesOf(pc);
    EXPECT_EQ(written.erases, c.erases);
    EXPECT_EQ(written.rewrites, c.rewrites);
    EXPECT_GT(written.programs + written.rewrites, 0u);

    // The same image again: the flash holds it already.
    const ToolResult again = pc.run(line);
    ASSERT_EQ(again.status, 0) << again.console;
    EXPECT_NE(again.console.find("The flash already holds the image: nothing is erased or written.\n"),
              std::string::npos)
        << again.console;
    const sim::FlashPart::Cycles idle = cyclesOf(pc);
    EXPECT_EQ(idle.erases + idle.programs + idle.rewrites, 0u);
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), image));
    EXPECT_EQ(pc.journals(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Chips, DifferentialWrite,
    ::testing::Values(
        DiffCase{"SmallSectorsIde", "SST39SF040", "ide", 0x80000, 128,
                 "2 of 128 sectors differ: 1 to erase and program, 1 to program only (bits only cleared)", 1, 0},
        DiffCase{"BottomBootBlockSectors", "MBM29LV800BA", "ide", 0x100000, 19,
                 "2 of 19 sectors differ: 1 to erase and program, 1 to program only (bits only cleared)", 1, 0},
        DiffCase{"BlocksErasedWith50Sata", "SST39VF080", "sata", 0x100000, 16,
                 "2 of 16 sectors differ: 1 to erase and program, 1 to program only (bits only cleared)", 1, 0},
        DiffCase{"PageWritePages", "W29C040", "ide", 0x80000, 2048, "2 of 2048 pages differ;", 0, 2},
        DiffCase{"SerialSectors", "SST25VF040", "ide", 0x80000, 128, "2 of 128 sectors differ;", 2, 0}),
    [](const auto& info) { return info.param.name; });

// The virtual time of a run from its "START" line (/T) to its end.
uint64_t timedRunNs(SimulatedPc& pc, const std::string& line) {
    uint64_t startNs = 0;
    pc.during({"START Date and Time", 0, [&startNs](sim::Machine& m) { startNs = m.nowNs(); }});
    const ToolResult result = pc.run(line);
    EXPECT_EQ(result.status, 0) << result.console;
    EXPECT_NE(startNs, 0u) << result.console;
    return pc.machine().nowNs() - startNs;
}

TEST(DifferentialWriteTime, OneSectorTakesAtMostATenthOfTheWholeWrite) {
    const std::string machine = oneDrive(2, "ide", "SST39SF040");
    const Bytes flash = patternBytes(0x80000, 4);
    Bytes image = flash;
    for (uint32_t a = 0x52000; a < 0x53000; ++a) image[a] = static_cast<uint8_t>(a * 7);
    uint64_t whole = 0;
    uint64_t differences = 0;
    for (const std::string line : {"2 w /T new.bin", "2 w /T /D new.bin"}) {
        SimulatedPc pc(machine);
        writeBytes(pc.path("flash.bin"), flash);
        writeBytes(pc.path("new.bin"), image);
        (line.find("/D") == std::string::npos ? whole : differences) = timedRunNs(pc, line);
        EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), image)) << line;
    }
    std::printf("[ /D time ] whole W %.2f s, /D of one 4 KB sector %.2f s (%.3f)\n", static_cast<double>(whole) / 1e9,
                static_cast<double>(differences) / 1e9, static_cast<double>(differences) / static_cast<double>(whole));
    EXPECT_LE(differences * 10, whole);
}

TEST(DifferentialWrite, AChipErasedOnlyWholeGetsTheWholeWrite) {
    SimulatedPc pc(oneDrive(2, "ide", "AT49F040"));
    pc.fillFlash(0x80000, 3);
    const Bytes image = patternBytes(0x80000, 8);
    writeBytes(pc.path("new.bin"), image);
    const ToolResult result = pc.run("2 w /D new.bin");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_NE(result.console.find("/D: the AT49F040 is erased only as a whole chip: the whole image is written.\n"),
              std::string::npos)
        << result.console;
    EXPECT_NE(result.console.find("  erase: the whole chip\n"), std::string::npos);
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), image));
}

TEST(DifferentialWrite, ADryRunCountsTheSectorsAndChangesNothing) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040"));
    const Bytes flash = pc.fillFlash(0x80000, 3);
    Bytes image = flash;
    image[0x10000] = static_cast<uint8_t>(~flash[0x10000]);
    writeBytes(pc.path("new.bin"), image);
    const ToolResult result = pc.run("2 w /D /DRYRUN /O 1F000 800 new.bin");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_NE(result.console.find("  erase: only the sectors that differ from the flash (/D), found by reading it "
                                  "first\n"),
              std::string::npos)
        << result.console;
    EXPECT_NE(result.console.find("Compared with the flash: 1 of 128 sectors differ: 1 to erase and program, 0 to "
                                  "program only (bits only cleared); about 1 s on a typical drive\n"
                                  "Dry run (/DRYRUN): nothing was erased, written or saved.\n"),
              std::string::npos)
        << result.console;
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), flash));
    EXPECT_FALSE(std::filesystem::exists(pc.path("pwrcur.bin")));
    EXPECT_EQ(pc.journals(), "");
}

// A chip whose erase takes 128 KB where its row says 4 KB: the read-back of
// the whole flash finds the neighbours erased, the run fails, and the line
// that finishes it writes the whole image.
TEST(DifferentialWrite, AnEraseWiderThanItsSectorIsFoundAndTheWholeWriteAdvised) {
    SimulatedPc pc(oneDrive(2, "ide", "SST39SF040", "[drive.chip]\nsector_size = 0x20000\n"));
    const Bytes flash = pc.fillFlash(0x80000, 3);
    Bytes image = flash;
    image[0x21000] = static_cast<uint8_t>(~flash[0x21000]);
    writeBytes(pc.path("new.bin"), image);
    const ToolResult result = pc.run("2 w /D new.bin");
    EXPECT_EQ(result.status, 245) << result.console;
    EXPECT_EQ(result.console.find("Finished!"), std::string::npos);
    EXPECT_NE(result.console.find("bank 2 differs from the image at 20000"), std::string::npos) << result.console;
    EXPECT_NE(result.console.find("Write it again with: veldrune 2 w new.bin"), std::string::npos) << result.console;

    const std::string finish = finishingCommand(pc.run("2 c").console);
    EXPECT_EQ(finish, "2 w new.bin");
    const ToolResult done = pc.run(finish);
    EXPECT_EQ(done.status, 0) << done.console;
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), image));
}

}  // namespace
}  // namespace veldrune::testing

namespace veldrune::testing {
namespace {

// A sector that fails for good: it is tried again from its erase ten times,
// the run ends saying which sector is half written, the next run names it,
// and the line it gives (with /D) rewrites that sector once the chip takes it,
// even though the sector before it is already as the image.
TEST(DifferentialWrite, AFailedSectorIsNamedAndTheFinishingRunRewritesIt) {
    const std::string healthy = oneDrive(2, "ide", "SST39SF040");
    SimulatedPc pc(healthy + "[drive.faults]\nprogram_fails = [ { address = 0x51005 } ]\n");
    const Bytes flash = pc.fillFlash(0x80000, 3);
    Bytes image = flash;
    image[0x45000] = static_cast<uint8_t>(~flash[0x45000]);
    for (uint32_t a = 0x51000; a < 0x51010; ++a) image[a] = static_cast<uint8_t>(~flash[a]);
    writeBytes(pc.path("new.bin"), image);

    const ToolResult failed = pc.run("2 w /D new.bin");
    EXPECT_EQ(failed.status, 247) << failed.console;
    EXPECT_NE(failed.console.find("Sector 45000-45FFF: erasing, programming, reading back: Ok!\n"), std::string::npos)
        << failed.console;
    EXPECT_NE(failed.console.find(": restart 10 of 10 from its erase\n"), std::string::npos) << failed.console;
    EXPECT_NE(failed.console.find("The flash is partly written: sector 51000-51FFF may be erased or half written; "
                                  "the sectors before it that differed hold the image, the rest is as it was."),
              std::string::npos)
        << failed.console;
    EXPECT_NE(failed.console.find("Write it again with: veldrune 2 w /D new.bin"), std::string::npos);
    // Nothing beyond the two sectors changed.
    const Bytes after = pc.bytes("flash.bin");
    for (uint32_t a = 0; a < 0x80000; ++a) {
        if (a >= 0x51000 && a < 0x52000) continue;
        ASSERT_EQ(after[a], a == 0x45000 ? image[a] : flash[a]) << std::hex << a;
    }

    writeText(pc.path("machine.toml"), healthy);
    const ToolResult next = pc.run("2 c");
    EXPECT_NE(next.console.find("Flash: the flash was being written sector by sector (/D: only the sectors that "
                                "differ); sector 51000-51FFF may be erased or half written; 1 sector written and "
                                "verified; the rest is as it was before the run.\n"),
              std::string::npos)
        << next.console;
    const std::string finish = finishingCommand(next.console);
    ASSERT_EQ(finish, "2 w /D new.bin");
    const ToolResult done = pc.run(finish);
    EXPECT_EQ(done.status, 0) << done.console;
    EXPECT_NE(done.console.find("Compared with the flash: 1 of 128 sectors differ"), std::string::npos) << done.console;
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), image));
    EXPECT_EQ(pc.journals(), "");
}

// A sector that the interrupted run began is written again even where it
// reads as the image: a cut erase or program can leave cells that read right.
TEST(DifferentialWrite, ASectorLeftUnfinishedIsRewrittenEvenWhenItReadsRight) {
    const std::string machine = oneDrive(2, "ide", "SST39SF040");
    SimulatedPc pc(machine + "[drive.faults]\nprogram_fails = [ { address = 0x51005 } ]\n");
    const Bytes flash = pc.fillFlash(0x80000, 3);
    Bytes image = flash;
    image[0x51005] = static_cast<uint8_t>(~flash[0x51005]);
    writeBytes(pc.path("new.bin"), image);
    ASSERT_EQ(pc.run("2 w /D new.bin").status, 247);
    // Put the flash as the image by hand: the journal still names the sector.
    writeBytes(pc.path("flash.bin"), image);
    writeText(pc.path("machine.toml"), machine);
    const ToolResult done = pc.run("2 w /D new.bin");
    EXPECT_EQ(done.status, 0) << done.console;
    EXPECT_NE(done.console.find("Compared with the flash: 1 of 128 sectors differ: 1 to erase and program"),
              std::string::npos)
        << done.console;
    EXPECT_NE(done.console.find("Sector 51000-51FFF: erasing, programming, reading back: Ok!\n"), std::string::npos);
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), image));
}

}  // namespace
}  // namespace veldrune::testing

namespace veldrune::testing {
namespace {

TEST(DifferentialWrite, SwOnTheIceChipChangesOnlyItsBlocksThatDiffer) {
    SimulatedPc pc(oneDrive(2, "ide", "ICE28LF010"));
    Bytes flash = pc.fillFlash(0x20000, 3);
    flash[0x1A000] |= 0x81;
    writeBytes(pc.path("flash.bin"), flash);
    Bytes image = flash;
    for (uint32_t a = 0x4100; a < 0x4110; ++a) image[a] = static_cast<uint8_t>(~flash[a] | 0x01);
    image[0x1A000] = 0x00;
    writeBytes(pc.path("new.bin"), image);

    const ToolResult result = pc.run("2 sw /D /M new.bin");
    ASSERT_EQ(result.status, 0) << result.console;
    EXPECT_NE(result.console.find("Compared with the flash: 2 of 1024 blocks differ: 1 to erase and program, 1 to "
                                  "program only (bits only cleared)"),
              std::string::npos)
        << result.console;
    EXPECT_NE(result.console.find("Block 04100-0417F: erasing, programming, reading back: Ok!\n"), std::string::npos);
    EXPECT_NE(result.console.find("Finished!("), std::string::npos);
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), image));
    EXPECT_EQ(cyclesOf(pc).erases, 1u);
    EXPECT_EQ(pc.journals(), "");
}

}  // namespace
}  // namespace veldrune::testing

namespace veldrune::testing {
namespace {

// A page in a locked boot block takes no write: the run says /C unlocks it and
// gives the line with /C and /D, which then writes just that page.
TEST(DifferentialWrite, ALockedBootBlockIsAdvisedToBeUnlocked) {
    SimulatedPc pc(oneDrive(1, "ide", "W29C040", "[drive.chip]\nboot_blocks_locked = true\n"));
    const Bytes flash = pc.fillFlash(0x80000, 18);
    Bytes image = flash;
    image[0x100] = static_cast<uint8_t>(~flash[0x100]);
    writeBytes(pc.path("new.bin"), image);
    const ToolResult failed = pc.run("1 w /D new.bin");
    EXPECT_EQ(failed.status, 247) << failed.console;
    EXPECT_NE(failed.console.find("The boot block of W29C040 at 00100 may be locked, and a locked block takes no "
                                  "write: /C unlocks it.\n"),
              std::string::npos)
        << failed.console;
    EXPECT_NE(failed.console.find("Write it again with: veldrune 1 w /C /D new.bin"), std::string::npos);

    const ToolResult written = pc.run("1 w /C /D new.bin");
    ASSERT_EQ(written.status, 0) << written.console;
    EXPECT_NE(written.console.find("Compared with the flash: 1 of 2048 pages differ"), std::string::npos);
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), image));
}

}  // namespace
}  // namespace veldrune::testing

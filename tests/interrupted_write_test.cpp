// A write cut by a power failure and finished by the next run: the journal's
// message, the refusal of W /O without /F, the backup; and V, which compares
// the flash with the images.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t SIZE = 0x20000;  // SST39SF010A
constexpr uint32_t OPC = 0x1F000;
constexpr uint32_t OPC_LENGTH = 0x800;

std::string machine(const std::string& extra = "") { return oneDrive(1, "ide", "SST39SF010A") + extra; }

// A raw image: never begins with ':', which would make it a hex image.
Bytes rawImage(uint32_t seed) {
    Bytes bytes = patternBytes(SIZE, seed);
    bytes[0] = 0x00;
    return bytes;
}

// The journal of drive 1 in the pc's state folder.
std::filesystem::path journalOf(const SimulatedPc& pc) {
    return pc.stateFolder() / "port-1f0-select-a0.SST39SF010A.jnl";
}

std::string cutAt(uint64_t access) { return "[power_cut]\nat_access = " + std::to_string(access) + "\n"; }

// The names of the backup files in the pc's folder.
std::vector<std::string> backups(const SimulatedPc& pc) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(pc.path("")))
        if (entry.path().filename().string().rfind("backup-", 0) == 0) names.push_back(entry.path().filename());
    return names;
}

// A cut run that saved no OPC area: the advice names the backup, not a
// pwrcur.bin that is not there, and following it restores the area.
TEST(InterruptedWrite, WithoutASavedAreaTheAdviceTakesItFromTheBackup) {
    SimulatedPc pc(machine(cutAt(1'500'000)));
    const Bytes original = pc.fillFlash(SIZE, 3);
    const Bytes image = rawImage(9);
    writeBytes(pc.path("fw.bin"), image);
    ASSERT_TRUE(pc.run("1 w fw.bin").powerCut);
    writeText(pc.path("machine.toml"), machine());

    const ToolResult refused = pc.run("1 w /O 1F000 800 fw.bin");
    EXPECT_EQ(13, refused.status) << refused.console;
    EXPECT_EQ(refused.console.find("Add /F"), std::string::npos) << refused.console;
    const std::vector<std::string> made = backups(pc);
    ASSERT_EQ(1u, made.size());
    const std::string backup = pc.path(made[0]).string();
    EXPECT_NE(refused.console.find("The interrupted run saved no OPC area; the flash as it was before it is in\n" +
                                   backup + "\n"),
              std::string::npos)
        << refused.console;
    EXPECT_NE(refused.console.find("    dd if=" + backup + " of=pwrcur.bin bs=1 skip=126976 count=2048\n"),
              std::string::npos)
        << refused.console;
    EXPECT_FALSE(std::filesystem::exists(pc.path("pwrcur.bin")));

    // What the dd line does.
    writeBytes(pc.path("pwrcur.bin"), slice(pc.bytes(made[0]), OPC, OPC + OPC_LENGTH));
    const ToolResult finished = pc.run("1 w /O 1F000 800 /F fw.bin");
    EXPECT_EQ(0, finished.status) << finished.console;
    Bytes expected = image;
    std::copy_n(original.begin() + OPC, OPC_LENGTH, expected.begin() + OPC);
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), expected));
}

// No saved area and no backup: nothing to take the area from, and the advice says so.
TEST(InterruptedWrite, WithoutASavedAreaOrABackupTheAdviceNamesNoFile) {
    SimulatedPc pc(machine(cutAt(1'500'000)));
    pc.fillFlash(SIZE, 3);
    writeBytes(pc.path("fw.bin"), rawImage(9));
    ASSERT_TRUE(pc.run("1 w fw.bin").powerCut);
    writeText(pc.path("machine.toml"), machine());
    for (const std::string& name : backups(pc)) std::filesystem::remove(pc.path(name));

    const ToolResult refused = pc.run("1 w /O 1F000 800 fw.bin");
    EXPECT_EQ(13, refused.status) << refused.console;
    EXPECT_EQ(refused.console.find("Add /F"), std::string::npos) << refused.console;
    EXPECT_NE(refused.console.find("this tool has no\ncopy of the area to take it from."), std::string::npos)
        << refused.console;
}

// The runs after a cut make their own backups of the half-written flash: each
// says what its backup holds and names the backup of the flash as it was
// before the first run, and an E that fails advises writing that one back.
TEST(InterruptedWrite, ALaterBackupSaysItHoldsTheHalfWrittenFlashAndNamesTheFirst) {
    SimulatedPc pc(machine(cutAt(4'000'000)));
    const Bytes original = pc.fillFlash(SIZE, 3);
    const Bytes image = rawImage(9);
    writeBytes(pc.path("fw.bin"), image);
    ASSERT_TRUE(pc.run("1 w fw.bin").powerCut);
    const Bytes cutFlash = pc.bytes("flash.bin");
    ASSERT_FALSE(sameBytes(cutFlash, original) || sameBytes(cutFlash, image)) << "cut while programming";
    const std::vector<std::string> first = backups(pc);
    ASSERT_EQ(1u, first.size());
    const std::string firstPath = pc.path(first[0]).string();
    const std::string holds = "    It holds the flash as the interrupted run left it. The flash as it was before that run: " +
                              firstPath + "\n";

    // An E that fails: its own backup is the cut flash, its advice the first backup.
    writeText(pc.path("machine.toml"), machine("[drive.faults]\nerase_fails = \"always\"\n"));
    const ToolResult erase = pc.run("1 e x");
    EXPECT_EQ(246, erase.status) << erase.console;
    ASSERT_EQ(2u, backups(pc).size());
    std::string second;
    for (const std::string& name : backups(pc))
        if (name != first[0]) second = name;
    EXPECT_NE(erase.console.find("Backup of the flash: " + second + "\n" + holds), std::string::npos) << erase.console;
    EXPECT_TRUE(sameBytes(pc.bytes(second), cutFlash));
    EXPECT_NE(erase.console.find("Write it again with: veldrune 1 w " + firstPath + "\n"), std::string::npos)
        << erase.console;

    {
        NoBackup off;  // without a backup of its own, E still names the first
        const ToolResult again = pc.run("1 e x");
        EXPECT_NE(again.console.find("Write it again with: veldrune 1 w " + firstPath + "\n"), std::string::npos)
            << again.console;
    }

    // The write that finishes the job names the first backup too.
    writeText(pc.path("machine.toml"), machine());
    const ToolResult finished = pc.run("1 w fw.bin");
    EXPECT_EQ(0, finished.status) << finished.console;
    EXPECT_NE(finished.console.find(holds), std::string::npos) << finished.console;
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), image));
    EXPECT_TRUE(sameBytes(pc.bytes(first[0]), original));
    EXPECT_EQ(pc.journals(), "");

    // Nothing interrupted: no such line.
    const ToolResult plain = pc.run("1 w fw.bin");
    EXPECT_EQ(0, plain.status) << plain.console;
    EXPECT_EQ(plain.console.find("It holds"), std::string::npos) << plain.console;
}

TEST(InterruptedWrite, TheNextRunSaysWhatHappenedRefusesASecondOpcSaveAndFinishesTheJob) {
    SimulatedPc pc(machine(cutAt(1'500'000)));
    const Bytes original = pc.fillFlash(SIZE, 3);
    const Bytes image = rawImage(9);
    writeBytes(pc.path("fw.bin"), image);

    const ToolResult cut = pc.run("1 w /O 1F000 800 fw.bin");
    ASSERT_TRUE(cut.powerCut);
    ASSERT_TRUE(std::filesystem::exists(journalOf(pc)));
    EXPECT_NE(pc.bytes("flash.bin"), original);
    EXPECT_EQ(pc.bytes("pwrcur.bin"), slice(original, OPC, OPC + OPC_LENGTH));

    writeText(pc.path("machine.toml"), machine());
    // Whatever the next command, the message comes first; W /O without /F is refused.
    const ToolResult refused = pc.run("1 w /O 1F000 800 fw.bin");
    EXPECT_EQ(13, refused.status) << refused.console;
    const size_t message = refused.console.find("*** An earlier run did not finish: veldrune 1 w /O 1F000 800 fw.bin\n");
    ASSERT_NE(message, std::string::npos) << refused.console;
    EXPECT_LT(message, refused.console.find("Port: 1f0"));
    EXPECT_NE(refused.console.find("stopped without a word (power cut, crash or kill)"), std::string::npos);
    EXPECT_NE(refused.console.find("The OPC area as it was before: " + pc.path("pwrcur.bin").string() + "\n"),
              std::string::npos);
    EXPECT_NE(refused.console.find("    in the folder " + pc.path("").parent_path().string() + "\n"), std::string::npos)
        << refused.console;
    EXPECT_NE(refused.console.find("Add /F to take the area from pwrcur.bin."), std::string::npos);
    EXPECT_EQ(pc.bytes("pwrcur.bin"), slice(original, OPC, OPC + OPC_LENGTH));

    const std::vector<std::string> made = backups(pc);
    ASSERT_EQ(1u, made.size());
    EXPECT_NE(refused.console.find("The flash as it was before: " + pc.path(made[0]).string() + "\n"),
              std::string::npos);
    EXPECT_TRUE(sameBytes(pc.bytes(made[0]), original));

    const std::string finish = finishingCommand(refused.console);
    EXPECT_EQ("1 w /O 1F000 800 /F fw.bin", finish);
    const ToolResult finished = pc.run(finish);
    EXPECT_EQ(0, finished.status) << finished.console;
    Bytes expected = image;
    std::copy_n(original.begin() + OPC, OPC_LENGTH, expected.begin() + OPC);
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), expected));
    EXPECT_FALSE(std::filesystem::exists(journalOf(pc)));
    EXPECT_TRUE(sameBytes(pc.bytes(made[0]), original));  // the earlier backup is kept
    EXPECT_EQ(2u, backups(pc).size());

    // Nothing is left to report.
    const ToolResult after = pc.run("1 v /O 1F000 800 fw.bin");
    EXPECT_EQ(0, after.status) << after.console;
    EXPECT_EQ(after.console.find("***"), std::string::npos);
}

TEST(InterruptedWrite, AFailedRunEndsItsJournalWithTheErrorAndAForeignJournalIsLeftAlone) {
    SimulatedPc pc(machine("[drive.faults]\nerase_fails = \"always\"\n"));
    pc.fillFlash(SIZE, 3);
    writeBytes(pc.path("fw.bin"), rawImage(9));
    EXPECT_EQ(246, pc.run("1 w fw.bin").status);
    const ToolResult next = pc.run("1 c");
    EXPECT_NE(next.console.find(", ended with ERR:fail to erase flash!\n"), std::string::npos) << next.console;
    EXPECT_NE(next.console.find("veldrune 1 w fw.bin\n"), std::string::npos);

    // A file of ours in the journal's place that is no journal of this tool.
    writeText(journalOf(pc), "something else\n");
    writeText(pc.path("machine.toml"), machine());
    const ToolResult foreign = pc.run("1 w /O 1F000 800 fw.bin");
    EXPECT_NE(foreign.console.find("*** " + journalOf(pc).string() + " is no journal of this tool"), std::string::npos)
        << foreign.console;
    // Not acted on (no refusal of the OPC save), and not replaced: the write
    // stops before the erase.
    EXPECT_EQ(13, foreign.status) << foreign.console;
    EXPECT_NE(foreign.console.find("Move " + journalOf(pc).string() + " away before the flash is changed"),
              std::string::npos);
    EXPECT_EQ(foreign.console.find("Erasing"), std::string::npos);
    EXPECT_EQ("something else\n", readText(journalOf(pc)));
}

// An image changed after the cut: the message of every later run names it.
TEST(InterruptedWrite, AnImageChangedSinceTheCutIsNamed) {
    SimulatedPc pc(machine(cutAt(4'000'000)));
    pc.fillFlash(SIZE, 3);
    const Bytes image = rawImage(9);
    writeBytes(pc.path("fw.bin"), image);
    ASSERT_TRUE(pc.run("1 w fw.bin").powerCut);
    writeText(pc.path("machine.toml"), machine());

    const ToolResult same = pc.run("1 c");
    EXPECT_EQ(same.console.find("is not the file"), std::string::npos) << same.console;

    Bytes changed = image;
    changed[5] = static_cast<uint8_t>(changed[5] + 1);
    writeBytes(pc.path("fw.bin"), changed);
    char then[64];
    std::snprintf(then, sizeof then, "then 131072 bytes, sum %04X; now 131072 bytes, sum %04X",
                  sum16(image, 0, image.size()), sum16(changed, 0, changed.size()));
    const ToolResult look = pc.run("1 c");
    EXPECT_NE(look.console.find("    fw.bin is not the file that run wrote (" + std::string(then) +
                                "): the job would write another image.\n"),
              std::string::npos)
        << look.console;

    std::filesystem::remove(pc.path("fw.bin"));
    const ToolResult gone = pc.run("1 c");
    EXPECT_NE(gone.console.find("    fw.bin is not the file that run wrote (then 131072 bytes, sum "), std::string::npos)
        << gone.console;
    EXPECT_NE(gone.console.find("; now not there): the job would write another image.\n"), std::string::npos)
        << gone.console;
}

// What the journal says the flash holds after a write that failed in its
// second bank: erased whole, erased at the banks named, or (on chips that are
// never erased first) written page by page over the old contents.
TEST(InterruptedWrite, TheJournalSaysWhatTheWriteDidToTheFlash) {
    struct Case {
        const char* chip;
        const char* line;
        uint32_t failAt;
        const char* state;
    };
    const Case cases[] = {
        {"SST39SF010A", "1 w /M fw.hex", 0x10005,
         "the flash was erased; bank 0 written and verified; the rest may be erased or half written"},
        {"SST39SF040", "1 w /A2 /M fw.hex", 0x30005,
         "the flash was erased at 20000-2FFFF, 30000-3FFFF; bank 2 written and verified; the rest may be erased or half written"},
        {"W29C040", "1 w /A2 /M fw.hex", 0x30005,
         "the flash was being written page by page (this chip is not erased first); bank 2 written and verified; "
         "the rest may hold the old contents or half-written pages"},
        {"SST25VF040", "1 w /M fw.hex", 0x10005,
         "the flash was being written page by page (this chip is not erased first); bank 0 written and verified; "
         "the rest may hold the old contents or half-written pages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip);
        SimulatedPc pc(oneDrive(1, "ide", c.chip,
                                "[drive.faults]\nprogram_fails = [ { address = " + std::to_string(c.failAt) + " } ]\n"));
        pc.fillFlash(c.chip == std::string("SST39SF010A") ? SIZE : 0x80000, 3);
        writeText(pc.path("fw.hex"), encodeHexImage(patternBytes(2 * 0x10000, 4)));
        EXPECT_EQ(247, pc.run(c.line).status);
        const ToolResult next = pc.run("1 c");
        EXPECT_NE(next.console.find(std::string("    Flash: ") + c.state + ".\n"), std::string::npos) << next.console;
    }
}

TEST(VerifyCommand, GivesEachBankOkOrItsDifferencesAndTheFirstDifferingAddress) {
    SimulatedPc pc(machine());
    Bytes flash = pc.fillFlash(SIZE, 5);
    writeBytes(pc.path("fw.bin"), flash);
    const ToolResult same = pc.run("1 v fw.bin");
    EXPECT_EQ(0, same.status) << same.console;
    EXPECT_NE(same.console.find("Bank0 OK\nBank1 OK\nVerified: the flash holds the image\n"), std::string::npos);

    flash[0x12345] ^= 0x10;
    flash[OPC + 5] ^= 0x01;
    writeBytes(pc.path("flash.bin"), flash);
    const ToolResult differs = pc.run("1 v fw.bin");
    EXPECT_EQ(245, differs.status);
    EXPECT_NE(differs.console.find("Bank0 OK\nBank1 differs: 2 bytes, the first at 12345\n\nERR:verify flash failed!"),
              std::string::npos)
        << differs.console;
    // /O leaves the OPC area out, as W would.
    const ToolResult opc = pc.run("1 v /O 1F000 800 fw.bin");
    EXPECT_NE(opc.console.find("Bank1 differs: 1 bytes, the first at 12345\n"), std::string::npos) << opc.console;
    // /A1 compares the image with bank 1 alone; nothing was written by any of this.
    writeBytes(pc.path("b1.bin"), slice(flash, 0x10000, SIZE));
    const ToolResult bank1 = pc.run("1 v /A1 b1.bin");
    EXPECT_EQ(0, bank1.status);
    EXPECT_NE(bank1.console.find("Bank1 OK\n"), std::string::npos);
    EXPECT_TRUE(sameBytes(pc.bytes("flash.bin"), flash));
    EXPECT_TRUE(backups(pc).empty());
}

}  // namespace
}  // namespace veldrune::testing

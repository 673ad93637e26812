/*
 * Checks the texts a user sees after a stopped run. The first two tests feed argument lists to the
 * command line helpers and compare the exact result, and the last one walks a FlashChange through
 * erase, write, restart and good end. No drive or file is needed.
 */
#include "commands/recovery/flash_change.h"

#include <gtest/gtest.h>

namespace veldrune::commands {
namespace {

TEST(RepeatCommand, AddsFOnlyWhereTheAreaIsInTheFileAndQuotesWhatTheShellWouldSplit) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool opcInFile;
        const char* line;
    };
    // The third case has lower-case options: "/f" must be recognised so that no second /F is
    // added, and the spelling of the user is kept.
    const Case cases[] = {
        {"no OPC area", {"2", "w", "/M", "fw.hex"}, false, "veldrune 2 w /M fw.hex"},
        {"area saved: /F after the length", {"2", "w", "/O", "1F000", "1000", "/M", "fw.hex"}, true,
         "veldrune 2 w /O 1F000 1000 /F /M fw.hex"},
        {"/F given already", {"2", "w", "/o", "1F000", "1000", "/f", "fw.hex"}, true,
         "veldrune 2 w /o 1F000 1000 /f fw.hex"},
        {"a path with a blank and a quote", {"2", "w", "my fw's.hex"}, false, "veldrune 2 w 'my fw'\\''s.hex'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(repeatCommand(c.arguments, c.opcInFile), c.line);
    }
    // The words after E are dropped, since /A2 and x belong to the erase and not to the write that
    // replaces it.
    EXPECT_EQ(writeBackupCommand({"2", "E", "/A2", "x"}, ""), "veldrune 2 w <your backup of this flash>");
    EXPECT_EQ(writeBackupCommand({"2", "e", "x"}, "backup-SST39SF040-20260101-100000.bin"),
              "veldrune 2 w backup-SST39SF040-20260101-100000.bin");
}

TEST(RepeatCommand, SerialSectorsTakeOrDropStWhereverTheLineHadIt) {
    using Words = std::vector<std::string>;
    // Both spellings go although one is lower case; the other words keep their order.
    EXPECT_EQ(withSerialSectors({"2", "w", "/st", "/A3", "/SST", "fw.hex"}, false), (Words{"2", "w", "/A3", "fw.hex"}));
    // /ST lands directly after the command word, not where /SST stood.
    EXPECT_EQ(withSerialSectors({"2", "W", "/A6", "/SST", "fw.bin"}, true), (Words{"2", "W", "/ST", "/A6", "fw.bin"}));
    EXPECT_EQ(withSerialSectors({"2", "w", "/ST", "fw.bin"}, true), (Words{"2", "w", "/ST", "fw.bin"}));
}

TEST(FlashChangeLine, SaysNothingUntilTheFlashChangesAndTheRangeGrows) {
    FlashChange change;
    EXPECT_EQ(describeFlashChange(change), "");
    change.erasing(0x20000, 0x30000);
    change.writing(0x20000);
    change.erasing(0x30000, 0x40000);  // the next bank's sectors: still partly written
    change.again = "veldrune 2 w /A2 /M fw.hex";
    // The range has grown to both banks, but the bank number is still that of the last writing
    // call.
    EXPECT_EQ(describeFlashChange(change),
              "The flash is partly written: the write of 20000-3FFFF stopped in bank 2. Do not switch the drive "
              "off or restart it before a write succeeds. Write it again with: veldrune 2 w /A2 /M fw.hex");
    change.erasing(0x20000, 0x40000);  // a restart erases all of it again
    // rfind with position 0 tests only how the text begins; the warning and the command behind it
    // are not compared.
    EXPECT_EQ(describeFlashChange(change).rfind("The flash is erased or partly erased at 20000-3FFFF.", 0), 0u);
    change.finished();
    EXPECT_EQ(describeFlashChange(change), "");
}

}  // namespace
}  // namespace veldrune::commands

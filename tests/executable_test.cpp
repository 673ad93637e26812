// The veldrune executable as a user starts it: environment, exit status,
// console text, and the flash-type file found beside the program.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

// Without a machine file the tool takes this machine's ports. The test must
// never reach them: the run is started without any capability (root without
// CAP_SYS_RAWIO gets no port permission), so the kernel refuses them whatever
// this machine has.
TEST(Executable, WithoutAMachineFileAndWithoutPortRightsItSaysWhyWithStatus6) {
    const std::string powerless = ::geteuid() == 0 ? "setpriv --bounding-set=-all --inh-caps=-all " : "";
    TempDir dir;
    Outcome outcome = shell("cd " + dir.path().string() + " && env -u VELDRUNE_MACHINE VELDRUNE_TRACE=ports.txt " +
                            powerless + tool() + " 2 c < /dev/null");
    EXPECT_EQ(outcome.status, 6) << outcome.output;
    EXPECT_NE(outcome.output.find("veldrune: no access to the I/O ports"), std::string::npos) << outcome.output;
    EXPECT_EQ(readText(dir / "ports.txt"), "") << "no port was touched";
}

TEST(Executable, ABrokenMachineFileGetsOneLineNamingFileAndKey) {
    TempDir dir;
    writeText(dir / "bad.toml", "[[drive]]\nposition = 9\n");
    Outcome outcome = shell("cd " + dir.path().string() + " && VELDRUNE_MACHINE=bad.toml " + tool() + " 2 c");
    EXPECT_EQ(outcome.status, 7);
    EXPECT_NE(outcome.output.find("bad.toml"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("position"), std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find('\n'), outcome.output.size() - 1) << "one line: " << outcome.output;

    Outcome missing = shell("cd " + dir.path().string() + " && VELDRUNE_MACHINE=none.toml " + tool() + " 2 c");
    EXPECT_EQ(missing.status, 7);
    EXPECT_NE(missing.output.find("none.toml"), std::string::npos) << missing.output;
}

TEST(Executable, FindsTheFlashTypeFileBesideItselfAndWritesTheTrace) {
    TempDir dir;
    writeText(dir / "machine.toml", "[[drive]]\nposition = 1\nflash = \"W29C040\"\n");
    // A flash-type file in the current folder is not the one the tool reads.
    writeText(dir / "veldrune.typ", "da 46 WRT_ATMEL 80000 100 NOT_THIS_ONE\n");
    Outcome outcome = shell("cd " + dir.path().string() +
                            " && VELDRUNE_MACHINE=machine.toml VELDRUNE_TRACE=ports.txt " + tool() + " 1 c");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("Flash Type : W29C040"), std::string::npos) << outcome.output;
    std::string trace = readText(dir / "ports.txt");
    EXPECT_EQ(trace.rfind("0.000000 out 1f6 a0\n", 0), 0u) << trace.substr(0, 100);
}

// The run the README shows: the drive chosen from the menu by the example's scripted key.
TEST(Executable, PicksADriveFromTheMenuOfTheNativeControllerExample) {
    TempDir dir;
    std::filesystem::copy_file(sourceDir() / "examples" / "native-controller.toml", dir / "native-controller.toml");
    Outcome outcome = shell("cd " + dir.path().string() +
                            " && VELDRUNE_MACHINE=native-controller.toml " + tool() + " c </dev/null");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("please wait...\nDrive Scaned:\n1: IDE Pri Master\n2: VIA8237 Pri Master\n"
                                  "3: VIA8237 Sec Master\nchoose one drive:3\nPort: e800, Master/Slave: a0\n"),
              std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("Flash Type : SST39SF040"), std::string::npos) << outcome.output;
}

// The console is written ahead: a line on the error output at the end of the
// run (here: the drive's state cannot be saved) comes after it.
TEST(Executable, TheErrorLineAfterARunFollowsItsConsoleText) {
    TempDir dir;
    // A trace file that fills up is said on the error output once the run is over.
    writeText(dir / "machine.toml", "[[drive]]\nposition = 1\n");
    Outcome outcome = shell("cd " + dir.path().string() + " && VELDRUNE_TRACE=/dev/full VELDRUNE_MACHINE=machine.toml " +
                            tool() + " 1 c </dev/null");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    const size_t console = outcome.output.find(">>> Please REBOOT your PC !\n");
    const size_t error = outcome.output.find("/dev/full");
    ASSERT_NE(console, std::string::npos) << outcome.output;
    ASSERT_NE(error, std::string::npos) << outcome.output;
    EXPECT_LT(console, error) << outcome.output;
}

TEST(Executable, UsageTextForAnEmptyCommandLine) {
    TempDir dir;
    writeText(dir / "machine.toml", "[[drive]]\nposition = 1\n");
    Outcome outcome = shell("cd " + dir.path().string() + " && VELDRUNE_MACHINE=machine.toml " + tool());
    EXPECT_EQ(outcome.status, 3);
    EXPECT_NE(outcome.output.find("Ex1: VELDRUNE <R|W|E|C|UW>"), std::string::npos) << outcome.output;
}

TEST(Executable, HelpAndVersionAsTheFirstArgument) {
    TempDir dir;
    Outcome help = shell("cd " + dir.path().string() + " && " + tool() + " --help < /dev/null");
    EXPECT_EQ(help.status, 0) << help.output;
    EXPECT_EQ(help.output.rfind("VELDRUNE ", 0), 0u) << help.output;
    EXPECT_NE(help.output.find("Ex1: VELDRUNE <R|W|E|C|UW>"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("Maximum:  8000h\n"), std::string::npos) << help.output;

    // Neither needs the machine file.
    Outcome version = shell("VELDRUNE_MACHINE=none.toml " + tool() + " --version < /dev/null");
    EXPECT_EQ(version.status, 0) << version.output;
    Outcome head = shell("git -C " + sourceDir().string() + " rev-parse --short=12 HEAD");
    if (head.status == 0) {
        const std::string commit = head.output.substr(0, 12);
        EXPECT_EQ(version.output.rfind("veldrune " VELDRUNE_VERSION " (commit " + commit, 0), 0u) << version.output;
    }
    EXPECT_EQ(version.output.find('\n'), version.output.size() - 1) << "one line: " << version.output;
}

// Into a pipe the progress that a terminal redraws in place comes once per
// line, as the line stands when it ends.
TEST(Executable, ProgressIntoAPipeGivesReadableLines) {
    TempDir dir;
    writeText(dir / "machine.toml", "[[drive]]\nposition = 2\nflash = \"SST39SF040\"\n");
    Outcome outcome = shell("cd " + dir.path().string() + " && VELDRUNE_MACHINE=machine.toml " + tool() +
                            " 2 r x.hex < /dev/null | cat");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(outcome.output.find_first_of("\b\r"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("\nReading.....Finished! DataSum "), std::string::npos) << outcome.output;
    EXPECT_LT(outcome.output.size(), 1000u) << outcome.output;
}

// A drive named by its kernel device on this host: a path with no device, one
// that is no drive, one the user may not open. One line and a status each;
// started without capabilities as above, so no port could be reached either.
TEST(Executable, AKernelDeviceThatIsMissingNoDriveOrClosedGetsOneLineAndItsStatus) {
    const bool root = ::geteuid() == 0;
    const std::string powerless = root ? "setpriv --bounding-set=-all --inh-caps=-all " : "";
    TempDir dir;
    const std::string run = "cd " + dir.path().string() + " && env -u VELDRUNE_MACHINE VELDRUNE_TRACE=ports.txt ";

    Outcome missing = shell(run + powerless + tool() + " /dev/veldrune-no-such-device ur out.hex < /dev/null");
    EXPECT_EQ(missing.status, 9) << missing.output;
    EXPECT_NE(missing.output.find("\n/dev/veldrune-no-such-device: no such device (No such file or directory)\n"),
              std::string::npos)
        << missing.output;

    Outcome notDrive = shell(run + powerless + tool() + " /dev/null ur out.hex < /dev/null");
    EXPECT_EQ(notDrive.status, 11) << notDrive.output;
    EXPECT_NE(notDrive.output.find("/dev/null is not an MMC drive: it takes no SCSI commands"), std::string::npos)
        << notDrive.output;
    EXPECT_EQ(readText(dir / "ports.txt"), "") << "no port was touched";

    // A node under /dev that only its owner (root) may open, tried by nobody.
    if (!std::filesystem::is_directory("/dev/shm") || !root) GTEST_SKIP() << "needs root and /dev/shm";
    const std::filesystem::path closed = "/dev/shm/veldrune-closed-" + std::to_string(::getpid());
    writeText(closed, "");
    std::filesystem::permissions(closed, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The image is there and readable by all: the device is what is refused.
    const std::filesystem::path open = "/tmp/veldrune-open-" + std::to_string(::getpid());
    std::filesystem::create_directories(open);
    std::filesystem::permissions(open, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    writeBytes(open / "fw.bin", std::vector<uint8_t>(0x10000, 0xA5));
    std::filesystem::permissions(open / "fw.bin", std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write |
                                                      std::filesystem::perms::group_read |
                                                      std::filesystem::perms::others_read);
    Outcome denied = shell("cd " + open.string() +
                           " && env -u VELDRUNE_MACHINE setpriv --reuid=65534 --regid=65534 --clear-groups " + tool() +
                           " " + closed.string() + " uw fw.bin < /dev/null");
    std::filesystem::remove(closed);
    std::filesystem::remove_all(open);
    EXPECT_EQ(denied.status, 10) << denied.output;
    EXPECT_NE(denied.output.find(closed.string() + ": no permission to open the device (Permission denied)"),
              std::string::npos)
        << denied.output;
}

// "veldrune 2 w new.bin | head -c 150": the reader goes away during the
// write. The console is gone, but the write goes on to its end.
TEST(Executable, AClosedOutputPipeEndsNothingAndTheWriteFinishes) {
    TempDir dir;
    writeText(dir / "m.toml", oneDrive(2, "ide", "SST39SF040"));
    const std::vector<uint8_t> image = patternBytes(0x80000, 77);
    writeBytes(dir / "new.bin", image);
    Outcome outcome = shell("cd " + dir.path().string() + " && (VELDRUNE_MACHINE=m.toml " + tool() +
                            " 2 w /B new.bin < /dev/null; echo $? > status.txt) | head -c 150 > head.txt");
    EXPECT_EQ(readText(dir / "status.txt"), "0\n") << outcome.output;
    EXPECT_EQ(readText(dir / "head.txt").size(), 150u);
    EXPECT_TRUE(readBytes(dir / "flash.bin") == image) << "the flash holds the image";
}

// "veldrune 2 r /B /dev/stdout | ...": the image is the standard output, so
// the console goes to the error output and the pipe gets the flash alone;
// the same for an output file that is where standard output is redirected.
TEST(Executable, AnImageOnStandardOutputIsTheFlashAlone) {
    TempDir dir;
    writeText(dir / "m.toml", oneDrive(2, "ide", "SST39SF040"));
    const std::vector<uint8_t> flash = patternBytes(0x80000, 31);
    writeBytes(dir / "flash.bin", flash);
    const std::string run = "cd " + dir.path().string() + " && VELDRUNE_MACHINE=m.toml " + tool();
    Outcome piped = shell("(" + run + " 2 r /B /dev/stdout < /dev/null 2> console.txt; echo $? > status.txt) | cat > " +
                          (dir / "out.bin").string());
    EXPECT_EQ(readText(dir / "status.txt"), "0\n") << piped.output;
    EXPECT_TRUE(readBytes(dir / "out.bin") == flash) << readBytes(dir / "out.bin").size() << " bytes";
    EXPECT_NE(readText(dir / "console.txt").find("Finished!"), std::string::npos) << readText(dir / "console.txt");

    Outcome redirected = shell(run + " 2 r /B same.bin < /dev/null > same.bin 2> console2.txt");
    EXPECT_EQ(redirected.status, 0) << readText(dir / "console2.txt");
    EXPECT_TRUE(readBytes(dir / "same.bin") == flash) << readBytes(dir / "same.bin").size() << " bytes";
}

// Into a pipe (a log), every phase of a W keeps its line: the erase, and the
// programming and the verify of each bank, as each ended, the last bank's too.
TEST(Executable, APipeGetsALineForEveryPhaseOfAWrite) {
    TempDir dir;
    writeText(dir / "m.toml", oneDrive(2, "ide", "SST39SF040"));
    writeBytes(dir / "two.bin", patternBytes(0x20000, 41));
    Outcome outcome = shell("cd " + dir.path().string() + " && VELDRUNE_MACHINE=m.toml VELDRUNE_NO_BACKUP=1 " + tool() +
                            " 2 w /B two.bin < /dev/null | cat");
    EXPECT_NE(outcome.output.find("\nErasing.....100%\nUpdating.....100%\nVerifying....Bank0 Ok!\n"
                                  "Updating.....100%\nVerifying....Bank1 Ok!\n"),
              std::string::npos)
        << outcome.output;

    // One bank per file: the programming figure runs over both files, and
    // each bank's line ends with its number, nothing of the figure left over.
    writeBytes(dir / "f0.bin", patternBytes(0x10000, 42));
    writeBytes(dir / "f1.bin", patternBytes(0x10000, 43));
    outcome = shell("cd " + dir.path().string() + " && VELDRUNE_MACHINE=m.toml VELDRUNE_NO_BACKUP=1 " + tool() +
                    " 2 w f0.bin f1.bin < /dev/null | cat");
    EXPECT_NE(outcome.output.find("\nErasing.....100%\nUpdating.....50%\nVerifying....Bank0 Ok!\n"
                                  "Updating.....100%\nVerifying....Bank1 Ok!\n"),
              std::string::npos)
        << outcome.output;
}

}  // namespace
}  // namespace veldrune::testing

/*
 * Runs the file functions on a temporary folder as root, then examines the folder itself:
 * contents, link status, mode bits and the sorted names left in it. A case typically plants
 * something under the wanted name first (a link, a second hard link, a FIFO, an earlier file),
 * makes one call, and checks both the new file and what had to stay untouched. Comparing the whole
 * list of names also catches a leftover work file, whose name a test cannot know beforehand.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace veldrune::platform {
namespace {

using veldrune::testing::readText;
using veldrune::testing::TempDir;
using veldrune::testing::writeText;

// Must be neither root nor the user who started the run through sudo, since both count as trusted
// owners. The expected error texts below contain this number too.
constexpr uid_t OTHER_USER = 12345;

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    // Directory iteration has no defined order, so only a sorted list can be compared with a
    // literal one.
    return names;
}

mode_t modeOf(const std::filesystem::path& file) {
    // Zeroed first, so a failed lstat gives mode 0, which matches none of the modes expected
    // below.
    struct stat st {};
    ::lstat(file.c_str(), &st);
    return st.st_mode & 0777;
}

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "files of another user can only be planted as root";
    }
    // A link that another user owns, as one planted in a shared folder.
    void plantForeignLink(const std::string& name, const std::filesystem::path& target) {
        std::filesystem::create_symlink(target, dir / name);
        // lchown changes the link itself; chown would follow it, give the target away and leave
        // the link owned by root.
        ASSERT_EQ(::lchown((dir / name).c_str(), OTHER_USER, OTHER_USER), 0);
    }
    TempDir dir;
};

TEST_F(Files, ALinkOfAnotherUserIsNeitherFollowedNorReplaced) {
    writeText(dir / "victim", "precious\n");
    plantForeignLink("out.hex", dir / "victim");
    std::string err;
    EXPECT_FALSE(replaceFile((dir / "out.hex").string(), "new\n", 4, FileUse::Output, &err));
    EXPECT_NE(err.find("is a link that user 12345 owns: it is not followed"), std::string::npos) << err;
    EXPECT_EQ(readText(dir / "victim"), "precious\n");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "out.hex"));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"out.hex", "victim"})) << "no work file left";
}

TEST_F(Files, ALinkOfOursIsFollowedAndItsTargetReplacedWhole) {
    std::filesystem::create_directory(dir / "keep");
    writeText(dir / "keep" / "fw.hex", "old\n");
    // A relative target counts from the link's own folder, not from the working directory, so this
    // one leads to keep/fw.hex under dir.
    std::filesystem::create_symlink("keep/fw.hex", dir / "out.hex");
    std::string err;
    ASSERT_TRUE(replaceFile((dir / "out.hex").string(), "new\n", 4, FileUse::Output, &err)) << err;
    EXPECT_EQ(readText(dir / "keep" / "fw.hex"), "new\n");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "out.hex"));
    EXPECT_EQ(namesIn(dir / "keep"), std::vector<std::string>{"fw.hex"});
}

// /proc/self/fd/N names a file the process has open; its link text is no
// path (a memfd's "/memfd:name (deleted)"): the file is written in place, and
// nothing is made where the text points.
TEST_F(Files, AFileNamedThroughProcIsWrittenInPlace) {
    // A memfd has no name in any folder, so no rename could replace it; writing in place is the
    // only way to reach it.
    const int fd = ::memfd_create("veldrune-test", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "old text\n", 9), 9);
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    std::string err;
    ASSERT_TRUE(replaceFile(name, "new\n", 4, FileUse::Output, &err)) << err;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(readFile(name, 64, &bytes, &err, true)) << err;
    // The new text is shorter than the old: without cutting the file to zero first, the result
    // would be "new\ntext\n".
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new\n");
    ::close(fd);
    EXPECT_FALSE(std::filesystem::exists("/memfd:veldrune-test (deleted)"));
}

TEST_F(Files, AHardLinkIsReplacedByANewFileAndItsOtherNameKeepsItsBytes) {
    writeText(dir / "victim", "precious\n");
    // Both names now share one inode. Writing in place would change victim as well; a rename moves
    // only out.hex to a new inode.
    ASSERT_EQ(::link((dir / "victim").c_str(), (dir / "out.hex").c_str()), 0);
    std::string err;
    ASSERT_TRUE(replaceFile((dir / "out.hex").string(), "new\n", 4, FileUse::Output, &err)) << err;
    EXPECT_EQ(readText(dir / "victim"), "precious\n");
    EXPECT_EQ(readText(dir / "out.hex"), "new\n");
}

TEST_F(Files, AFifoIsNeverReadAndAForeignOneNeverWritten) {
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0666), 0);
    std::vector<uint8_t> bytes;
    std::string err;
    // Nobody has the FIFO open for writing, so an ordinary blocking open would hang the test here.
    EXPECT_FALSE(readFile((dir / "pipe").string(), 100, &bytes, &err));
    EXPECT_NE(err.find("is a FIFO"), std::string::npos) << err;
    ASSERT_EQ(::chown((dir / "pipe").c_str(), OTHER_USER, OTHER_USER), 0);
    EXPECT_FALSE(replaceFile((dir / "pipe").string(), "x", 1, FileUse::Output, &err));
    EXPECT_NE(err.find("a FIFO that user 12345 owns: it is not written"), std::string::npos) << err;
    // Owned by root again, the FIFO passes the owner check, and the missing reader is the one
    // reason left to refuse it.
    ASSERT_EQ(::chown((dir / "pipe").c_str(), 0, 0), 0);
    EXPECT_FALSE(replaceFile((dir / "pipe").string(), "x", 1, FileUse::Output, &err)) << "nobody reads it";
    EXPECT_NE(err.find("a FIFO that nobody reads"), std::string::npos) << err;
}

TEST_F(Files, ALinkIsReadOnlyWhenAskedFor) {
    writeText(dir / "data", "abc");
    std::filesystem::create_symlink("data", dir / "link");
    std::vector<uint8_t> bytes;
    std::string err;
    EXPECT_TRUE(readFile((dir / "link").string(), 10, &bytes, &err, true));
    EXPECT_EQ(bytes.size(), 3u);
    EXPECT_FALSE(readFile((dir / "link").string(), 10, &bytes, &err, false));
    EXPECT_NE(err.find("is a link"), std::string::npos) << err;
    EXPECT_FALSE(readFile((dir / "none").string(), 10, &bytes, &err));
    // err still holds the "is a link" text of the call before, so this also shows that a missing
    // file clears it.
    EXPECT_EQ(err, "") << "a missing file is no error text";
}

TEST_F(Files, ModesNeverWiderThanTheUmaskNorTheEarlierFile) {
    // With no umask the modes come from the code alone; under the common 022 even a request for
    // 0666 would end as 0644 and prove nothing.
    const mode_t before = ::umask(0);
    std::string err;
    ASSERT_TRUE(replaceFile((dir / "out.hex").string(), "1", 1, FileUse::Output, &err));
    ASSERT_TRUE(replaceFile((dir / "backup.bin").string(), "1", 1, FileUse::Recovery, &err));
    ASSERT_TRUE(replaceFile((dir / "journal").string(), "1", 1, FileUse::Private, &err));
    EXPECT_EQ(modeOf(dir / "backup.bin"), 0644u) << "others never write a recovery file";
    EXPECT_EQ(modeOf(dir / "journal"), 0600u);
    ASSERT_EQ(::chmod((dir / "out.hex").c_str(), 0600), 0);
    // The replacement is a new file, so 0600 survives only if the mode is taken over from the
    // earlier one.
    ASSERT_TRUE(replaceFile((dir / "out.hex").string(), "2", 1, FileUse::Output, &err));
    EXPECT_EQ(modeOf(dir / "out.hex"), 0600u) << "a 0600 image stays 0600";
    ::umask(077);
    ASSERT_TRUE(replaceFile((dir / "backup2.bin").string(), "1", 1, FileUse::Recovery, &err));
    // 0644 with the bits of umask 077 removed leaves 0600.
    EXPECT_EQ(modeOf(dir / "backup2.bin"), 0600u);
    ::umask(before);
}

TEST_F(Files, ANewFileNeverTakesANameThatIsTaken) {
    writeText(dir / "victim", "precious\n");
    plantForeignLink("backup.bin", dir / "victim");
    writeText(dir / "backup-2.bin", "earlier\n");
    std::string err;
    const std::string used = writeNewFile((dir / "backup.bin").string(), "new", 3, FileUse::Recovery, &err);
    // backup.bin is taken by the link and backup-2.bin by a file, so the third name tried is the
    // first free one. A link counts as taken whoever owns it.
    EXPECT_EQ(used, (dir / "backup-3.bin").string()) << err;
    EXPECT_EQ(readText(dir / "victim"), "precious\n");
    EXPECT_EQ(readText(dir / "backup-2.bin"), "earlier\n");
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"backup-2.bin", "backup-3.bin", "backup.bin", "victim"}));
}

TEST_F(Files, AnAbandonedFileIsKeptAsPartialBesideItsNameAndNeverOverAnother) {
    writeText(dir / "out.hex", "earlier\n");
    writeText(dir / "victim", "precious\n");
    plantForeignLink("out.hex.partial", dir / "victim");
    OutputFile file;
    std::string err;
    ASSERT_TRUE(file.open((dir / "out.hex").string(), FileUse::Output, &err)) << err;
    ASSERT_TRUE(file.write("half", 4));
    // The planted link holds out.hex.partial, so a number is added, here at the very end and not
    // before the extension as commitAsNew does.
    EXPECT_EQ(file.abandon(), (dir / "out.hex.partial1").string());
    EXPECT_EQ(readText(dir / "out.hex"), "earlier\n");
    EXPECT_EQ(readText(dir / "out.hex.partial1"), "half");
    EXPECT_EQ(readText(dir / "victim"), "precious\n");
}

}  // namespace
}  // namespace veldrune::platform

/*
 * Decides where the state files of the tool live, whether their folder may be used, and how the
 * files are named, and keeps two runs off the same drive. driveText gives the drive as text, and
 * fileKey turns that into the part of a file name that the journal and the lock share.
 * stateFolderProblem is the gate before use: DriveLock::take passes it before it opens the lock
 * file. The lock lasts as long as its descriptor stays open.
 */
#include "commands/recovery/state_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exit_status.h"
#include "commands/run.h"
#include "platform/console.h"
#include "platform/files.h"

namespace veldrune::commands {

namespace {

// Makes every missing folder of the path, the last one 0700.
bool makeFolders(const std::string& folder) {
    // Each prefix that ends before a slash or at the end of the path is made in turn: for "/a/b"
    // first "/a" with 0755, then "/a/b" with 0700. Starting at 1 passes over a leading slash.
    // EEXIST is accepted whatever stands there, because the caller looks at the result afterwards.
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at < folder.size() && folder[at] != '/') continue;
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), at == folder.size() ? 0700 : 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

// A variable that is set but empty counts as not set.
std::string stateFolderFromEnvironment() {
    const char* value = std::getenv(STATE_FOLDER_VARIABLE);
    return value != nullptr && *value != '\0' ? value : DEFAULT_STATE_FOLDER;
}

// Returns an empty text when the folder may be used, otherwise the reason as part of a sentence.
// lstat does not follow links, so a link to a folder is "no folder". A folder just made goes
// through the same checks, since another process may have made it in between.
std::string stateFolderProblem(const std::string& folder, bool create) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT || !create) return std::string("it cannot be looked at: ") + std::strerror(errno);
        if (!makeFolders(folder) || ::lstat(folder.c_str(), &st) != 0)
            return std::string("it cannot be made: ") + std::strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) return "it is no folder";
    if (!platform::trustedOwner(st.st_uid)) return "user " + std::to_string(st.st_uid) + " owns it";
    // Whoever can write to the folder could replace the files in it, whoever owns those. 0755
    // passes, 0775 does not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others may write to it";
    return "";
}

// This text is stored in the journal and compared letter by letter by later runs, and file names
// are built from it. A change of its form would cut the link to journals already written.
std::string driveText(const Run& run) {
    if (!run.settings.kernelDevice.empty()) return run.settings.kernelDevice;
    char text[48];
    std::snprintf(text, sizeof text, "port %x select %x", run.currentDrive.port, run.currentDrive.select & 0xFF);
    return text;
}

// "/dev/sda" becomes "dev-sda", and "port 1f0 select a0" becomes "port-1f0-select-a0". A dot
// becomes "_", so the dot that journalPathFor puts between drive and chip stays the only
// separator. Different texts can share a key ("a.b" and "a_b"), so a match of the file name does
// not prove the same drive.
std::string fileKey(const std::string& text) {
    std::string key;
    size_t from = text.rfind("/dev/", 0) == 0 ? 1 : 0;
    for (size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
        key += plain ? c : (c == ' ' || c == '/') ? '-' : '_';
    }
    return key.empty() ? "none" : key;
}

// The ending has to agree with JOURNAL_EXTENSION, by which journalsIn finds the files again.
std::string journalPathFor(const std::string& folder, const std::string& drive, const std::string& chip) {
    return folder + "/" + fileKey(drive) + "." + fileKey(chip) + ".jnl";
}

// FNV-1a: xor first, then multiply, wrapping at 64 bits. The result goes into file names, so any
// change here would leave existing records unfound.
uint64_t fnv1a64(const void* data, size_t size) {
    uint64_t hash = 0xCBF29CE484222325ull;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3ull;
    return hash;
}

// The hash is of the path text, not of the file's contents, so two spellings of one path give two
// records.
std::string opcRecordPathFor(const std::string& folder, const std::string& opcFile) {
    char hash[24];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a64(opcFile.data(), opcFile.size())));
    return folder + "/pwrcur-" + hash + ".opc";
}

DriveLock::~DriveLock() { release(); }

// Closing the descriptor gives up the flock. The lock file itself stays: if it were unlinked, one
// run could hold the old file while another locks a new one of the same name.
void DriveLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

DriveLock::Result DriveLock::take(const std::string& folder, const std::string& drive, std::string* err) {
    release();
    const std::string problem = stateFolderProblem(folder, true);
    if (!problem.empty()) {
        *err = "the state folder " + folder + " is not used: " + problem;
        return Result::Unavailable;
    }
    const std::string path = folder + "/" + fileKey(drive) + ".lock";
    // Never blocks: no link is followed, nothing but an ordinary file is kept.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    struct stat st {};
    // fstat looks at the file that was opened, not at the path again, so the file checked is the
    // file locked.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !platform::trustedOwner(st.st_uid)) {
        *err = "the lock " + path + " cannot be used" + (fd < 0 ? std::string(": ") + std::strerror(errno) : "");
        if (fd >= 0) ::close(fd);
        return Result::Unavailable;
    }
    // The kernel drops a flock when its holder ends, so a killed run leaves no stale lock. LOCK_NB
    // makes a held lock an immediate answer.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is read at once, before the string work and close() can change it. For Busy, err
        // holds the bare path, which lockDrive puts into its own message.
        const bool busy = errno == EWOULDBLOCK;
        *err = path;
        if (!busy) *err = "the lock " + path + " cannot be taken: " + std::strerror(errno);
        ::close(fd);
        return busy ? Result::Busy : Result::Unavailable;
    }
    fd_ = fd;
    return Result::Locked;
}

// The lock's name holds the drive without the chip, so two runs on one drive exclude each other
// whatever chip they name. A lock that cannot be had for another reason brings a warning and the
// run goes on; a busy drive ends it.
void lockDrive(Run& run) {
    std::string err;
    const std::string drive = driveText(run);
    switch (run.driveLock.take(run.stateFolder, drive, &err)) {
        case DriveLock::Result::Locked: return;
        case DriveLock::Result::Unavailable:
            platform::print(run.io, "\nNo lock for %s (%s): another run on it is not kept out.\n", drive.c_str(),
                            err.c_str());
            return;
        case DriveLock::Result::Busy:
            platform::print(run.io, "\nThe drive at %s is in use by another run of veldrune (lock %s): nothing was done.\n",
                            drive.c_str(), err.c_str());
            throw base::RunExit(base::STATUS_DRIVE_BUSY);
    }
}

}  // namespace veldrune::commands

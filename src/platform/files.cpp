/*
 * Reads ordinary files up to a limit, and writes output through a work file beside the target that
 * takes the final name by rename or hard link. open() or openNew() starts an output, write()
 * collects data in a buffer, and commit(), commitAsNew() or abandon() ends it; placeNow() renames
 * early, while the file is still open. An open fd_ with an empty work_ means that writing goes
 * straight into the target, so there is nothing to place or remove. The first write error stays in
 * failed_ and savedErrno_ until the end reports it.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace veldrune::platform {

namespace {

constexpr size_t BUFFER_SIZE = 64 * 1024;
constexpr int MAX_LINKS_FOLLOWED = 8;

// Reads errno, so it has to be called before anything else that may change it.
std::string systemError() { return std::strerror(errno); }

// "out/a.bin" gives "out", "/a.bin" gives "/", and a bare "a.bin" gives ".".
std::string folderOf(const std::string& name) {
    const size_t cut = name.rfind('/');
    if (cut == std::string::npos) return ".";
    return cut == 0 ? "/" : name.substr(0, cut);
}

// Sixteen hex digits nobody can guess (the kernel's random numbers; a mix of
// clock, process and counter when they cannot be had: the exclusive create
// keeps such a name safe, only no longer secret).
std::string unpredictableSuffix() {
    uint64_t value = 0;
    // GRND_NONBLOCK makes the call fail instead of waiting while the kernel's random pool is not
    // ready; a short answer also leads to the fallback.
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        static std::atomic<uint64_t> counter{0};
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // The counter, multiplied by an odd constant, keeps two names of one process apart even
        // when the clock has not moved between them.
        value = (static_cast<uint64_t>(now.tv_nsec) << 20) ^ static_cast<uint64_t>(now.tv_sec) ^
                (static_cast<uint64_t>(::getpid()) << 40) ^ (counter++ * 0x9E3779B97F4A7C15ull);
    }
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// These are upper bounds: the process umask still takes bits away when the file is created.
mode_t modeFor(FileUse use) {
    switch (use) {
        case FileUse::Recovery: return 0644;
        case FileUse::Private: return 0600;
        default: return 0666;
    }
}

// Goes on after partial writes and interrupted calls. On false, errno holds the reason, which the
// callers save.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t wrote = ::write(fd, data, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // A write that moves nothing sets no errno, and repeating it could loop forever, so it
            // is reported as an I/O error.
            if (wrote == 0) errno = EIO;
            return false;
        }
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

// With n = 2, "out/dump.bin" becomes "out/dump-2.bin". A dot in a folder name or directly after
// the slash starts no extension: "a.b/dump" gives "a.b/dump-2" and "out/.cfg" gives "out/.cfg-2".
std::string nameWithSuffix(const std::string& name, int n) {
    if (n == 1) return name;
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    const std::string suffix = "-" + std::to_string(n);
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return hasExtension ? name.substr(0, dot) + suffix + name.substr(dot) : name + suffix;
}

// The file a name leads to: the name itself, or the end of a chain of links
// that trusted users own. st holds what lies there (st_mode 0: nothing).
// A link of /proc (the kernel's own link to a file the process has open,
// /proc/self/fd/N) names no path that could be followed: the name is kept,
// *kernelLink is set and st holds what the link leads to.
bool resolveFinalName(const std::string& name, std::string* path, struct stat* st, std::string* err,
                      bool* kernelLink) {
    std::string at = name;
    *kernelLink = false;
    // Eight links may be followed, because the ninth look must find something that is not a link.
    // The bound also ends a chain that runs in a circle.
    for (int depth = 0; depth <= MAX_LINKS_FOLLOWED; ++depth) {
        if (::lstat(at.c_str(), st) != 0) {
            if (errno != ENOENT) {
                *err = "cannot look at " + at + ": " + systemError();
                return false;
            }
            // A missing file is a valid target for output. Mode 0 tells open() that there is
            // nothing to replace.
            st->st_mode = 0;
            *path = at;
            return true;
        }
        if (!S_ISLNK(st->st_mode)) {
            *path = at;
            return true;
        }
        if (!trustedOwner(st->st_uid)) {
            *err = at + " is a link that user " + std::to_string(st->st_uid) + " owns: it is not followed";
            return false;
        }
        if (at.rfind("/proc/", 0) == 0) {
            // stat and not lstat: the caller needs the type of the open file behind the link.
            if (::stat(at.c_str(), st) != 0) {
                *err = "cannot look at " + at + ": " + systemError();
                return false;
            }
            *path = at;
            *kernelLink = true;
            return true;
        }
        std::string target(4096, '\0');
        const ssize_t length = ::readlink(at.c_str(), target.data(), target.size());
        // readlink cuts a long target without an error, so a completely filled buffer counts as a
        // failure.
        if (length < 0 || static_cast<size_t>(length) >= target.size()) {
            *err = "cannot read the link " + at;
            return false;
        }
        target.resize(static_cast<size_t>(length));
        // A relative target starts at the folder of the link: "out/latest" pointing to "run1.bin"
        // leads to "out/run1.bin". A link named without a folder needs no prefix.
        at = (target.front() == '/' || at.find('/') == std::string::npos) ? target : folderOf(at) + "/" + target;
    }
    *err = name + " leads through too many links";
    return false;
}

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "no ordinary file";
}

// A FIFO opened for writing without a reader answers ENXIO; a reader that is
// about to come gets a second.
int openInPlace(const std::string& path, bool kernelLink) {
    // Ordinary links have been resolved by now, so one that appears at the path since then makes
    // the open fail. A /proc link has to be followed, being the only way to its file.
    const int follow = kernelLink ? 0 : O_NOFOLLOW;
    for (int tries = 0;; ++tries) {
        // O_NONBLOCK is what makes a FIFO without a reader answer ENXIO instead of blocking. The
        // loop then pauses up to 100 times for 10 ms.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | follow | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO || tries >= 100) return fd;
        timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace

bool trustedOwner(uid_t uid) {
    if (uid == 0 || uid == ::geteuid() || uid == ::getuid()) return true;
    // Under sudo the effective user is root, so the files of the user who called sudo are
    // recognised by SUDO_UID. The value must be a number to its last character: "1000x" matches
    // nobody.
    const char* sudoUser = std::getenv("SUDO_UID");
    if (sudoUser == nullptr || *sudoUser == '\0') return false;
    char* end = nullptr;
    const unsigned long invoking = std::strtoul(sudoUser, &end, 10);
    return *end == '\0' && invoking == uid;
}

// Gives the first reason that applies, or an empty string when none does. lstat looks at the name
// itself, so a link is reported as a link whatever it points to.
std::string untrustedReason(const std::string& name) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) return "it cannot be looked at: " + systemError();
    if (S_ISLNK(st.st_mode)) return "it is a link";
    if (!S_ISREG(st.st_mode)) return std::string("it is ") + kindOf(st.st_mode);
    if (!trustedOwner(st.st_uid)) return "user " + std::to_string(st.st_uid) + " owns it";
    // Mode 0644 passes; 0664 does not, because the group may write.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others may write to it";
    return "";
}

int openForReading(const std::string& name, bool followLinks, std::string* err) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below
    // then turns the FIFO away.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    const int fd = ::open(name.c_str(), flags);
    if (fd < 0) {
        // An empty err with a result of -1 means that the file does not exist, so callers can tell
        // a missing file from an unreadable one.
        if (errno == ENOENT) err->clear();
        else if (errno == ELOOP && !followLinks) *err = name + " is a link";
        else *err = "cannot read " + name + ": " + systemError();
        return -1;
    }
    struct stat st {};
    // The check is made on the open descriptor, not on the name, so it holds for the very file
    // that will be read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = name + " is " + kindOf(st.st_mode);
        ::close(fd);
        return -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

// Reads at most limit bytes and returns true even when the file goes on after them: a size equal
// to limit does not tell whether there was more. After a read error bytes keeps what was read so
// far.
bool readFile(const std::string& name, size_t limit, std::vector<uint8_t>* bytes, std::string* err,
              bool followLinks) {
    bytes->clear();
    const int fd = openForReading(name, followLinks, err);
    if (fd < 0) return false;
    char chunk[16384];
    while (bytes->size() < limit) {
        // The last read is cut to the rest: with a limit of 20000, a full first chunk of 16384
        // leaves 3616.
        const ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, limit - bytes->size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *err = "cannot read " + name + ": " + systemError();
            ::close(fd);
            return false;
        }
        if (got == 0) break;
        bytes->insert(bytes->end(), chunk, chunk + got);
    }
    ::close(fd);
    return true;
}

// A rename or a new link is an entry in the folder, and syncing the file does not cover it. The
// result is not reported: by then the file has its name.
void syncFolderOf(const std::string& name) {
    const int fd = ::open(folderOf(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

OutputFile::OutputFile() = default;

// EIO stands in when no error number was saved, so that the text never reads "Success".
std::string OutputFile::failure() const { return std::strerror(savedErrno_ != 0 ? savedErrno_ : EIO); }

OutputFile::~OutputFile() { closeAndRemove(); }

bool OutputFile::open(const std::string& name, FileUse use, std::string* err) {
    // An object can be used again; output that was not committed before this point is dropped with
    // its work file.
    closeAndRemove();
    failed_ = false;
    buffered_ = 0;
    std::string path;
    struct stat st {};
    bool kernelLink = false;
    if (!resolveFinalName(name, &path, &st, err, &kernelLink)) return false;
    if (kernelLink && S_ISREG(st.st_mode)) {
        // A file the process has open, named through /proc: written in place
        // (there is no folder to put a new file in beside it).
        fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) {
            *err = "cannot write " + path + ": " + systemError();
            return false;
        }
        // If the memory cannot be had, buffer_ stays null and write() passes each call straight to
        // the file.
        if (!buffer_) buffer_.reset(new (std::nothrow) char[BUFFER_SIZE]);
        final_ = path;
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        *err = "cannot write " + path + ": " + std::strerror(EISDIR);
        return false;
    }
    // A file its owner made read-only is not replaced behind their back.
    if (S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        *err = "cannot write " + path + ": " + systemError();
        return false;
    }
    if (st.st_mode != 0 && !S_ISREG(st.st_mode)) {
        // A device or a FIFO cannot be replaced; only one of ours is written.
        if (!trustedOwner(st.st_uid)) {
            *err = path + " is " + kindOf(st.st_mode) + " that user " + std::to_string(st.st_uid) +
                   " owns: it is not written";
            return false;
        }
        fd_ = openInPlace(path, kernelLink);
        struct stat opened {};
        // The name may have come to mean something else since it was looked at, so the open
        // descriptor is checked again. errno is set after the close, which could overwrite it, for
        // the message below.
        if (fd_ >= 0 && (::fstat(fd_, &opened) != 0 || S_ISREG(opened.st_mode) || S_ISDIR(opened.st_mode))) {
            ::close(fd_);
            fd_ = -1;
            errno = EEXIST;
        }
        if (fd_ < 0) {
            *err = errno == ENXIO ? path + " is a FIFO that nobody reads" : "cannot write " + path + ": " + systemError();
            return false;
        }
        // Back to blocking mode: writeAll() would take the EAGAIN of a full pipe for a failure.
        const int status = ::fcntl(fd_, F_GETFL);
        if (status >= 0) ::fcntl(fd_, F_SETFL, status & ~O_NONBLOCK);
        if (!buffer_) buffer_.reset(new (std::nothrow) char[BUFFER_SIZE]);
    } else if (!createWorkFile(path, use, err)) {
        return false;
    } else if (S_ISREG(st.st_mode)) {
        // Never wider than the earlier file of the name.
        struct stat made {};
        if (::fstat(fd_, &made) == 0) {
            // Only bits that both files have remain: an old 0600 and a new 0644 give 0600, while
            // an old 0666 leaves 0644 as it is.
            const mode_t narrow = made.st_mode & st.st_mode & 0777;
            if (narrow != (made.st_mode & 0777)) ::fchmod(fd_, narrow);
        }
    }
    // This is the resolved path, so the later rename replaces the file at the end of a link and
    // the link stays.
    final_ = path;
    return true;
}

// Takes the name as it stands, without following links or looking at what is there; commitAsNew()
// deals with a name that is taken.
bool OutputFile::openNew(const std::string& name, FileUse use, std::string* err) {
    closeAndRemove();
    failed_ = false;
    buffered_ = 0;
    if (!createWorkFile(name, use, err)) return false;
    final_ = name;
    return true;
}

bool OutputFile::createWorkFile(const std::string& path, FileUse use, std::string* err) {
    // Only a name collision is worth another try with a new suffix; any other error ends the loop,
    // and its errno goes into the message.
    for (int tries = 0; tries < 16 && fd_ < 0; ++tries) {
        // The work file lies in the target's folder because rename and hard links work only within
        // one file system.
        work_ = path + ".tmp-" + unpredictableSuffix();
        fd_ = ::open(work_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, modeFor(use));
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        *err = "cannot create a new file beside " + path + ": " + systemError();
        work_.clear();
        return false;
    }
    if (!buffer_) buffer_.reset(new (std::nothrow) char[BUFFER_SIZE]);
    return true;
}

bool OutputFile::flushBuffer() {
    if (buffered_ == 0 || failed_) return !failed_;
    if (!writeAll(fd_, buffer_.get(), buffered_)) {
        failed_ = true;
        savedErrno_ = errno;
    }
    // The buffer is emptied after a failure too: part of it may have been written, and sending it
    // again would duplicate data.
    buffered_ = 0;
    return !failed_;
}

bool OutputFile::write(const void* data, size_t size) {
    if (fd_ < 0 || failed_) return false;
    const char* bytes = static_cast<const char*>(data);
    if (!buffer_ || size >= BUFFER_SIZE) {
        // Earlier bytes are still in the buffer and must reach the file before this block, or the
        // order would be lost.
        if (!flushBuffer()) return false;
        if (!writeAll(fd_, bytes, size)) {
            failed_ = true;
            savedErrno_ = errno;
        }
        return !failed_;
    }
    // With 60000 bytes waiting, another 10000 would pass 65536, so the buffer goes out first. The
    // new block then fits, being smaller than the whole buffer.
    if (buffered_ + size > BUFFER_SIZE && !flushBuffer()) return false;
    std::memcpy(buffer_.get() + buffered_, bytes, size);
    buffered_ += size;
    return true;
}

bool OutputFile::finishWriting(std::string* err) {
    if (fd_ < 0) {
        *err = "no file is open";
        return false;
    }
    bool ok = flushBuffer();
    // A device or a pipe written in place may not sync: that is no failure.
    if (ok && ::fsync(fd_) != 0 && !work_.empty()) {
        ok = false;
        savedErrno_ = errno;
    }
    // A close can be the first call to report a write error. The descriptor is given up either
    // way, and an earlier error keeps its place in savedErrno_.
    if (::close(fd_) != 0 && ok) {
        ok = false;
        savedErrno_ = errno;
    }
    fd_ = -1;
    // After a failure the work file stays for abandon() (or goes with the object).
    if (!ok) *err = "cannot write " + final_ + ": " + std::strerror(savedErrno_);
    return ok;
}

// Gives the file its final name while writing goes on: the descriptor follows the file through the
// rename. Bytes still in the buffer are not written here, so the name may show less than has been
// passed to write().
bool OutputFile::placeNow(std::string* err) {
    if (fd_ < 0 || work_.empty()) return fd_ >= 0;
    if (::rename(work_.c_str(), final_.c_str()) != 0) {
        *err = "cannot put the new file in place of " + final_ + ": " + systemError();
        // A failed rename ends the output here: the work file is removed and later writes return
        // false.
        closeAndRemove();
        return false;
    }
    // From here on the file counts as written in place, so neither commit() nor the destructor
    // renames or removes it.
    work_.clear();
    syncFolderOf(final_);
    return true;
}

bool OutputFile::commit(std::string* err) {
    if (!finishWriting(err)) return false;
    if (work_.empty()) return true;
    // The rename replaces what has the name (a link included) and follows nothing.
    const bool placed = ::rename(work_.c_str(), final_.c_str()) == 0;
    if (!placed) {
        *err = "cannot put the new file in place of " + final_ + ": " + systemError();
        // work_ stays set, so the caller can still save the data with abandon(); otherwise the
        // destructor removes it.
        return false;
    }
    work_.clear();
    syncFolderOf(final_);
    return true;
}

// Returns the name that was used, or an empty string on failure. err should come in empty: text
// already in it would suppress the message that no name was free.
std::string OutputFile::commitAsNew(std::string* err) {
    if (!finishWriting(err)) return "";
    if (work_.empty()) return final_;
    std::string used;
    // A hard link never replaces a file (nor a link) that has the name already.
    for (int n = 1; n < 1000 && used.empty(); ++n) {
        // The first candidate is the name itself, then "-2" up to "-999".
        const std::string candidate = nameWithSuffix(final_, n);
        if (::link(work_.c_str(), candidate.c_str()) == 0) used = candidate;
        else if (errno != EEXIST) {
            *err = "cannot name " + candidate + ": " + systemError();
            break;
        }
    }
    if (used.empty() && err->empty()) *err = "no free name for " + final_;
    ::unlink(work_.c_str());
    // The file lives on under the name linked above. If no link could be made, its data goes with
    // the work name, unlike after a failed rename in commit().
    work_.clear();
    if (!used.empty()) syncFolderOf(used);
    return used;
}

// Ends an output that was not completed and returns the name under which its data was kept, or an
// empty string when there was nothing to keep.
std::string OutputFile::abandon() {
    if (fd_ >= 0) {
        // Saves as much as possible; a failure here is ignored, since a partial file is expected
        // anyway.
        flushBuffer();
        ::close(fd_);
        fd_ = -1;
    }
    buffered_ = 0;
    if (work_.empty()) return "";
    struct stat st {};
    std::string kept;
    // An empty work file is simply removed.
    if (::stat(work_.c_str(), &st) == 0 && st.st_size > 0) {
        for (int n = 0; n < 1000 && kept.empty(); ++n) {
            // The names tried are ".partial", ".partial1", ".partial2" and so on; linking leaves
            // partial files of earlier runs as they are.
            const std::string partial = final_ + ".partial" + (n == 0 ? "" : std::to_string(n));
            if (::link(work_.c_str(), partial.c_str()) == 0) kept = partial;
            else if (errno != EEXIST) break;
        }
        // No name could be had: it stays under its working name.
        if (kept.empty()) {
            kept = work_;
            // Clearing the name keeps the destructor from deleting the file that is being
            // returned.
            work_.clear();
            return kept;
        }
    }
    ::unlink(work_.c_str());
    work_.clear();
    if (!kept.empty()) syncFolderOf(kept);
    return kept;
}

// Buffered bytes are dropped, not flushed. All members are reset, so a second call does nothing.
void OutputFile::closeAndRemove() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffered_ = 0;
    if (!work_.empty()) ::unlink(work_.c_str());
    work_.clear();
}

bool replaceFile(const std::string& name, const void* data, size_t size, FileUse use, std::string* err) {
    OutputFile file;
    if (!file.open(name, use, err)) return false;
    if (!file.write(data, size)) {
        // The failed write is remembered in the object, so commit() stops before the rename and
        // the earlier file keeps its content.
        file.commit(err);  // says why; the work file goes with the object
        return false;
    }
    return file.commit(err);
}

std::string writeNewFile(const std::string& name, const void* data, size_t size, FileUse use, std::string* err) {
    OutputFile file;
    if (!file.openNew(name, use, err)) return "";
    // The result can be ignored: after a failed write commitAsNew() fills err and returns an empty
    // name.
    file.write(data, size);
    return file.commitAsNew(err);
}

}  // namespace veldrune::platform

/*
 * Lets new output grow in a file of its own beside the target, which stays untouched until a
 * rename replaces it in one step. createWorkFile gives the name to write to; putInPlace then moves
 * the result over the target, or keepAsPartial saves what there is under a free name. The work
 * file stands in the target's folder because rename cannot cross file systems.
 */
#include "image/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace veldrune::image {

namespace {

// lstat does not follow links, so a dangling link also counts as a taken name.
bool exists(const std::string& name) {
    struct stat st;
    return ::lstat(name.c_str(), &st) == 0;
}

std::string errorText(const std::string& what, const std::string& name) {
    return what + " " + name + ": " + std::strerror(errno);
}

}  // namespace

std::string createWorkFile(const std::string& name, std::string* err) {
    static std::atomic<unsigned> counter{0};
    for (int tries = 0; tries < 100; ++tries) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".new-%ld-%u", static_cast<long>(::getpid()), counter++);
        const std::string work = name + suffix;
        // O_EXCL refuses a name that exists; the loop then tries the next counter value, and any
        // other error ends it.
        const int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return work;
        }
        if (errno != EEXIST) break;
    }
    if (err != nullptr) *err = errorText("cannot create a new file beside", name);
    return {};
}

bool putInPlace(const std::string& work, const std::string& name, std::string* err) {
    if (std::rename(work.c_str(), name.c_str()) == 0) return true;
    if (err != nullptr) *err = errorText("cannot put the new file in place of", name);
    return false;
}

std::string keepAsPartial(const std::string& work, const std::string& name) {
    struct stat st;
    if (::stat(work.c_str(), &st) != 0) return {};
    if (st.st_size == 0) {
        ::unlink(work.c_str());
        return {};
    }
    std::string partial = name + ".partial";
    for (int n = 1; exists(partial) && n < 1000; ++n) partial = name + ".partial" + std::to_string(n);
    if (!exists(partial) && std::rename(work.c_str(), partial.c_str()) == 0) return partial;
    return work;  // it stays under its working name, which is printed instead
}

bool replaceableByRename(const std::string& name) {
    struct stat st;
    // A link is not replaceable: rename would replace the link itself, not the file it points to.
    if (::lstat(name.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

}  // namespace veldrune::image

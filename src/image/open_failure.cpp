#include "image/open_failure.h"

#include <sys/stat.h>

#include <cerrno>

#include "image/file_streams.h"

namespace veldrune::image {

base::Status whyNotOpened(const std::string& name) {
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0) return base::Status::cannotOpen(name, errno);
    if (S_ISDIR(info.st_mode)) return base::Status::unusable("cannot open " + name + ": it is a folder");
    if (!S_ISREG(info.st_mode)) return base::Status::unusable("cannot open " + name + ": it is no ordinary file");
    // Opened as the run opens it: a link the file layer does not follow counts.
    InputStream probe;
    errno = 0;
    if (!probe.open(name, false)) return base::Status::cannotOpen(name, errno != 0 ? errno : EACCES);
    return base::Status::ok();
}

}  // namespace veldrune::image

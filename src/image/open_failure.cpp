#include "image/open_failure.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace veldrune::image {

base::Status whyNotOpened(const std::string& name) {
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0) return base::Status::cannotOpen(name, errno);
    if (S_ISDIR(info.st_mode)) return base::Status::cannotOpen(name, EISDIR);
    if (!S_ISREG(info.st_mode)) return base::Status::unusable("cannot open " + name + ": it is no ordinary file");
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) return base::Status::cannotOpen(name, errno);
    std::fclose(file);
    return base::Status::ok();
}

}  // namespace veldrune::image

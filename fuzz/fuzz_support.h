// Helpers of the fuzz targets: the fuzzer's bytes as a file the tool can open
// by name (an anonymous memory file, nothing on disk), and a finding that
// stops the fuzzer with a message.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace veldrune::fuzz {

class MemoryFile {
public:
    MemoryFile() : fd_(::memfd_create("veldrune-fuzz", 0)) {
        if (fd_ < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // Replaces the content (written over the old one, then cut to its size, so
    // that the file keeps its pages from one input to the next).
    void set(std::string_view bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        if (::ftruncate(fd_, static_cast<off_t>(bytes.size())) != 0) std::abort();
    }
    std::string content() const {
        std::string out;
        char buffer[65536];
        off_t at = 0;
        for (;;) {
            const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

// A property the target checks did not hold: libFuzzer keeps the input.
[[noreturn]] inline void finding(const char* what) {
    std::fprintf(stderr, "veldrune fuzz finding: %s\n", what);
    std::abort();
}

inline void check(bool holds, const char* what) {
    if (!holds) finding(what);
}

}  // namespace veldrune::fuzz

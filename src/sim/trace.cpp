#include "sim/trace.h"

#include <cinttypes>

namespace veldrune::sim {

namespace {

int formatInto(char* out, size_t size, const TraceEntry& e) {
    const char* what = e.out ? (e.word ? "outw" : "out") : (e.word ? "inw" : "in");
    return std::snprintf(out, size, "%" PRIu64 ".%06" PRIu64 " %s %x %x", e.timeNs / 1000000000u,
                         (e.timeNs / 1000u) % 1000000u, what, static_cast<unsigned>(e.port),
                         static_cast<unsigned>(e.value));
}

}  // namespace

std::string formatTraceEntry(const TraceEntry& entry) {
    char line[64];
    int n = formatInto(line, sizeof line, entry);
    return std::string(line, n > 0 ? static_cast<size_t>(n) : 0);
}

Trace::~Trace() {
    if (file_ != nullptr) std::fclose(file_);
}

bool Trace::toFile(const std::filesystem::path& path) {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    fileBuffer_.assign(1 << 16, '\0');
    std::setvbuf(f, fileBuffer_.data(), _IOFBF, fileBuffer_.size());
    file_ = f;
    return true;
}

void Trace::flush() {
    if (file_ != nullptr) std::fflush(file_);
}

void Trace::writeLine(const TraceEntry& entry) {
    char line[64];
    int n = formatInto(line, sizeof line - 1, entry);
    if (n <= 0) return;
    line[n] = '\n';
    std::fwrite(line, 1, static_cast<size_t>(n) + 1, file_);
}

std::string Trace::text() const {
    std::string all;
    all.reserve(entries_.size() * 24);
    for (const TraceEntry& e : entries_) {
        all += formatTraceEntry(e);
        all += '\n';
    }
    return all;
}

}  // namespace veldrune::sim

#include "sim/trace.h"

#include <cinttypes>

namespace veldrune::sim {

namespace {

int formatTime(char* out, size_t size, uint64_t timeNs) {
    return std::snprintf(out, size, "%" PRIu64 ".%06" PRIu64, timeNs / 1000000000u, (timeNs / 1000u) % 1000000u);
}

int formatInto(char* out, size_t size, const TraceEntry& e) {
    const char* what = e.out ? (e.word ? "outw" : "out") : (e.word ? "inw" : "in");
    const int n = formatTime(out, size, e.timeNs);
    if (n <= 0 || static_cast<size_t>(n) >= size) return n;
    const int rest = std::snprintf(out + n, size - static_cast<size_t>(n), " %s %x %x", what,
                                   static_cast<unsigned>(e.port), static_cast<unsigned>(e.value));
    return rest < 0 ? rest : n + rest;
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

void Trace::recordInterrupts(uint64_t timeNs, bool enabled) {
    if (file_ == nullptr) return;
    char line[64];
    const int n = formatTime(line, sizeof line, timeNs);
    if (n <= 0) return;
    std::fprintf(file_, "%.*s %s\n", n, line, enabled ? "sti" : "cli");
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

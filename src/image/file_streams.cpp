#include "image/file_streams.h"

#include <unistd.h>

#include "image/replace_file.h"

#include "platform/console.h"

#include <cstdarg>
#include <new>
#include <sys/stat.h>
#include <sys/types.h>

namespace veldrune::image {

namespace {

constexpr size_t STREAM_BUFFER = 64 * 1024;

// Gives the stream a 64 KB buffer of its own; without memory for one it keeps
// the library's default buffer.
void giveBuffer(std::FILE* file, std::unique_ptr<char[]>& buffer) {
    buffer.reset(new (std::nothrow) char[STREAM_BUFFER]);
    if (buffer != nullptr) std::setvbuf(file, buffer.get(), _IOFBF, STREAM_BUFFER);
}

}  // namespace

OutputStream::~OutputStream() { abandon(); }

bool OutputStream::open(const std::string& name, bool text) {
    abandon();
    // A device, a pipe or a link is written in place; an ordinary file is
    // replaced only by a complete new one.
    std::string work;
    if (replaceableByRename(name)) {
        work = createWorkFile(name, nullptr);
        if (work.empty()) return false;
    }
    file_ = std::fopen((work.empty() ? name : work).c_str(), "wb");
    if (file_ == nullptr) {
        if (!work.empty()) ::unlink(work.c_str());
        return false;
    }
    work_ = work;
    final_ = name;
    giveBuffer(file_, buffer_);
    text_ = text;
    failed_ = false;
    return true;
}

size_t OutputStream::write(const void* data, size_t size) {
    if (file_ == nullptr) return 0;
    size_t taken = std::fwrite(data, 1, size, file_);
    if (taken != size) failed_ = true;
    return taken;
}

size_t OutputStream::writeText(std::string_view text) {
    if (file_ == nullptr) return 0;
    if (!text_) return write(text.data(), text.size());
    size_t taken = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        size_t run = (end == std::string_view::npos ? text.size() : end) - start;
        if (run > 0) {
            size_t wrote = std::fwrite(text.data() + start, 1, run, file_);
            taken += wrote;
            if (wrote != run) {
                failed_ = true;
                return taken;
            }
        }
        if (end == std::string_view::npos) break;
        if (std::fwrite("\r\n", 1, 2, file_) != 2) {
            failed_ = true;
            return taken;
        }
        ++taken;
        start = end + 1;
    }
    return taken;
}

int OutputStream::printf(const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    bool ok = platform::formatText(text, format, args);
    va_end(args);
    if (!ok) return -1;
    return writeText(text) == text.size() ? static_cast<int>(text.size()) : -1;
}

bool OutputStream::close() {
    if (file_ != nullptr) {
        if (std::fclose(file_) != 0) failed_ = true;
        file_ = nullptr;
    }
    if (failed_) return false;
    if (!work_.empty()) {
        if (!putInPlace(work_, final_, nullptr)) {
            failed_ = true;
            return false;
        }
        work_.clear();
    }
    return true;
}

std::string OutputStream::abandon() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    failed_ = false;
    std::string partial;
    if (!work_.empty()) partial = keepAsPartial(work_, final_);
    work_.clear();
    return partial;
}

InputStream::~InputStream() { close(); }

bool InputStream::open(const std::string& name, bool /*text*/) {
    close();
    if (!ordinaryFileExists(name)) return false;
    file_ = std::fopen(name.c_str(), "rb");
    if (file_ == nullptr) return false;
    giveBuffer(file_, buffer_);
    return true;
}

size_t InputStream::read(void* data, size_t size) {
    return file_ != nullptr ? std::fread(data, 1, size, file_) : 0;
}

bool InputStream::readLine(std::string& line, size_t maxChars) {
    line.clear();
    if (file_ == nullptr) return false;
    while (line.size() < maxChars) {
        int c = std::getc(file_);
        if (c == EOF) break;
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !line.empty();
}

bool InputStream::seek(int64_t offset) {
    if (file_ == nullptr || offset < 0) return false;
    return ::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool InputStream::seekEnd() { return file_ != nullptr && ::fseeko(file_, 0, SEEK_END) == 0; }

int64_t InputStream::tell() { return file_ != nullptr ? static_cast<int64_t>(::ftello(file_)) : -1; }

void InputStream::close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

bool ordinaryFileExists(const std::string& name) {
    struct stat info {};
    return ::stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace veldrune::image

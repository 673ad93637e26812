/*
 * Output passes through a platform::OutputFile: writeText() and printf() end in write(), where a
 * failure sets failed_, and close() then refuses to commit until open() or abandon() clears the
 * flag. Input passes through a stdio FILE opened from a descriptor of the platform layer. Without
 * an open file the calls return 0, false or -1 instead of touching a null stream.
 */
#include "image/file_streams.h"

#include <unistd.h>

#include "platform/files.h"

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
    // The stream uses this memory until fclose, so the buffer may be replaced or freed only while
    // no file is open on it.
    if (buffer != nullptr) std::setvbuf(file, buffer.get(), _IOFBF, STREAM_BUFFER);
}

}  // namespace

OutputStream::~OutputStream() { abandon(); }

bool OutputStream::open(const std::string& name, bool text) {
    // A file still open from an earlier call is dropped here, not put in place; only close()
    // commits.
    abandon();
    error_.clear();
    if (!file_.open(name, platform::FileUse::Output, &error_)) return false;
    text_ = text;
    failed_ = false;
    return true;
}

size_t OutputStream::write(const void* data, size_t size) {
    if (!file_.isOpen()) return 0;
    // All or nothing: the result is size or 0, never a part, and writeText() relies on that.
    if (!file_.write(data, size)) {
        failed_ = true;
        return 0;
    }
    return size;
}

size_t OutputStream::writeText(std::string_view text) {
    if (!file_.isOpen()) return 0;
    if (!text_) return write(text.data(), text.size());
    size_t taken = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // For "ab\ncd" the first run is 2 characters from 0, then start moves to 3 and the second
        // run is the last 2.
        size_t run = (end == std::string_view::npos ? text.size() : end) - start;
        if (run > 0) {
            if (write(text.data() + start, run) != run) return taken;
            taken += run;
        }
        if (end == std::string_view::npos) break;
        if (write("\r\n", 2) != 2) return taken;
        // Two bytes went out but one character of text was taken, which lets printf() compare the
        // count with text.size().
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
    if (!file_.isOpen()) return !failed_;
    // The file is left as it is, so abandon() can still keep what was written.
    if (failed_) return false;
    if (!file_.commit(&error_)) {
        failed_ = true;
        return false;
    }
    return true;
}

std::string OutputStream::abandon() {
    failed_ = false;
    return file_.abandon();
}

InputStream::~InputStream() { close(); }

bool InputStream::open(const std::string& name, bool /*text*/) {
    close();
    std::string err;
    const int fd = platform::openForReading(name, true, &err);
    if (fd < 0) return false;
    file_ = ::fdopen(fd, "rb");
    // fdopen takes over the descriptor only when it succeeds; on failure it must be closed here or
    // it leaks.
    if (file_ == nullptr) {
        ::close(fd);
        return false;
    }
    // setvbuf must come before the first read of the stream.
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
        // A last line without a line end is still returned; only a call that gets no character at
        // all gives false.
        if (c == EOF) break;
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !line.empty();
}

bool InputStream::seek(int64_t offset) {
    if (file_ == nullptr || offset < 0) return false;
    // A successful fseeko also clears the end-of-file mark, so atEnd() is false again.
    return ::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool InputStream::seekEnd() { return file_ != nullptr && ::fseeko(file_, 0, SEEK_END) == 0; }

int64_t InputStream::tell() { return file_ != nullptr ? static_cast<int64_t>(::ftello(file_)) : -1; }

void InputStream::close() {
    if (file_ != nullptr) std::fclose(file_);
    // A second close(), such as the destructor's, then does nothing.
    file_ = nullptr;
}

bool ordinaryFileExists(const std::string& name) {
    // stat follows links, so a link to an ordinary file counts as one.
    struct stat info {};
    return ::stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace veldrune::image

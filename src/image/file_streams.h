// Buffered file streams for images, dump files and the flash-type file.
// A text output stream writes every line end as CR LF on every platform (the
// files' own format); a text input stream hands over the bytes as they are, so
// readers accept CR LF and LF alike.
//
// An output stream never writes into the file it names while it runs: it
// writes a new file beside it, which replaces the named file when close()
// succeeds. A stream that is abandoned (or destroyed unclosed) leaves the named
// file as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace veldrune::image {

class OutputStream {
public:
    OutputStream() = default;
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;
    ~OutputStream();

    // text: "w" (line ends become CR LF); otherwise "wb".
    // The new file is made through the tool's file layer (platform/files.h):
    // a link of another user is never followed; error() then says why.
    bool open(const std::string& name, bool text);
    bool isOpen() const { return file_.isOpen(); }
    const std::string& error() const { return error_; }

    // Raw bytes; returns how many the stream took.
    size_t write(const void* data, size_t size);
    // Text; returns the characters taken, a line end counting as one whatever it
    // becomes in the file. A short count means the file could not take them.
    size_t writeText(std::string_view text);
    // printf-style text, counted like writeText; -1 when the text was not taken whole.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Closes the file and puts it in place of the name it was opened with;
    // false when buffered data could not be written or the file not put in
    // place (the earlier file of that name is then unchanged).
    bool close();
    // After a failure: closes the file without putting it in place. What was
    // written is kept under a name that says it is partial, which is returned
    // ("" when nothing was written).
    std::string abandon();

private:
    platform::OutputFile file_;
    std::string error_;
    bool text_ = false;
    bool failed_ = false;
};

class InputStream {
public:
    static constexpr int END = -1;

    InputStream() = default;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;
    ~InputStream();

    bool open(const std::string& name, bool text);
    bool isOpen() const { return file_ != nullptr; }

    // One byte, or END at the end of the file or on a read error.
    int getChar() { return file_ != nullptr ? std::getc(file_) : END; }
    // Up to size bytes; returns how many arrived.
    size_t read(void* data, size_t size);
    // One line of at most maxChars characters including its line end (a longer
    // line comes in pieces); false at the end of the file.
    bool readLine(std::string& line, size_t maxChars);
    bool seek(int64_t offset);   // from the start of the file
    bool seekEnd();
    int64_t tell();
    bool atEnd() const { return file_ == nullptr || std::feof(file_) != 0; }
    bool failed() const { return file_ == nullptr || std::ferror(file_) != 0; }
    void close();

private:
    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_;
};

// True when name is an ordinary file (not a directory or a device).
bool ordinaryFileExists(const std::string& name);

}  // namespace veldrune::image

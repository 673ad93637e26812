// The one way this tool reads and writes files. It runs as root in folders
// other users may write to, so every file it makes is made new, exclusively
// and under a name nobody can guess, without following a link; it is written
// through the descriptor it was made with, flushed to the disk, and only then
// given its own name (by a rename that replaces the earlier file, or by a link
// that never does), after which the folder is flushed too. A final name that
// is a link is followed only when root or the user who runs the tool owns the
// link; a link of anyone else is never followed. Reading never blocks on a
// FIFO: a name that is no ordinary file is refused before a byte is read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veldrune::platform {

// What a new file may be: an output the user asked for (as any new file of
// theirs, and never wider than an earlier file it replaces), a file the tool
// keeps for recovery (readable by all, written by its owner only), or one
// only its owner may read.
enum class FileUse { Output, Recovery, Private };

// True for root, the user the tool runs as, and the user who started it
// through sudo.
bool trustedOwner(uid_t uid);

// Why a file may not be trusted ("" when it may): it must be an ordinary file
// (not a link, a FIFO or a device), owned by a trusted user and writable by
// nobody else. lstat-based; the name is not opened.
std::string untrustedReason(const std::string& name);

// Opens name for reading without ever blocking (a FIFO or a device is
// refused, a link too when followLinks is false); returns the descriptor, or
// -1 with *err set ("" when the file does not exist).
int openForReading(const std::string& name, bool followLinks, std::string* err);

// Reads at most limit bytes of an ordinary file. False with *err set when it
// cannot ("" when the file does not exist).
bool readFile(const std::string& name, size_t limit, std::vector<uint8_t>* bytes, std::string* err,
              bool followLinks = true);

// A file being written. open() chooses how: an ordinary file (or none) of
// the name is replaced by a new file when commit() succeeds; a device or a
// FIFO that a trusted user owns is written in place (a FIFO only while
// someone reads it). Until commit() the earlier file keeps its bytes.
class OutputFile {
public:
    OutputFile();
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool open(const std::string& name, FileUse use, std::string* err);
    // For commitAsNew alone: a new file beside name; name itself is not
    // looked at (whatever has it is never followed nor replaced).
    bool openNew(const std::string& name, FileUse use, std::string* err);
    bool isOpen() const { return fd_ >= 0; }
    // Buffered; false once any byte could not be written.
    bool write(const void* data, size_t size);
    // For a log that grows while the run goes (the run trace): the new, still
    // empty file takes its name at once; what follows is written into it.
    bool placeNow(std::string* err);
    // What is buffered goes to the file now; false once any byte could not.
    bool flush() { return fd_ >= 0 && flushBuffer(); }
    // The system's reason of the first write that failed.
    std::string failure() const;
    // Everything written, flushed to the disk and given its name (replacing
    // an earlier file); false with *err set otherwise, the work file then gone.
    bool commit(std::string* err);
    // As commit, but the file gets the name only when no file has it: the
    // name, or the name with -2, -3, ... before its extension; returns the
    // name used, or "" with *err set.
    std::string commitAsNew(std::string* err);
    // After a failure: what was written stays under "<name>.partial" (with a
    // number when that is taken), which is returned; nothing written: "".
    std::string abandon();
    // The name the file will have (the target of a followed link).
    const std::string& finalName() const { return final_; }

private:
    bool createWorkFile(const std::string& path, FileUse use, std::string* err);
    bool flushBuffer();
    bool finishWriting(std::string* err);
    void closeAndRemove();

    int fd_ = -1;
    std::string work_;   // "" when written in place
    std::string final_;
    std::unique_ptr<char[]> buffer_;
    size_t buffered_ = 0;
    bool failed_ = false;
    int savedErrno_ = 0;
};

// The whole file at once, replacing an earlier one only when complete.
bool replaceFile(const std::string& name, const void* data, size_t size, FileUse use, std::string* err);
// The whole file at once under a name no file has yet (see commitAsNew).
std::string writeNewFile(const std::string& name, const void* data, size_t size, FileUse use, std::string* err);

// Flushes the folder that holds name, so that a rename or link in it is on
// the disk too.
void syncFolderOf(const std::string& name);

}  // namespace veldrune::platform

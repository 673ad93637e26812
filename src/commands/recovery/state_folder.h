// The folder of recovery state that every run finds, whatever folder it is
// started from: /var/lib/veldrune, or the folder VELDRUNE_STATE_DIR names (the
// simulated PC and the tests). It holds, per drive:
//   - "<drive>.lock": the lock (flock) that one run holds while it uses the drive;
//   - "<drive>.<chip>.jnl": the journal of a flash-changing run (journal.h);
//   - "pwrcur-<hash of its full path>.opc": which drive and chip the
//     pwrcur.bin of a folder was read from, and a hash of its bytes.
// <drive> is the drive's position ("port-1f0-select-a0") or its kernel device
// ("dev-sr0"), with every byte but letters, digits and "-" turned into "_".
// The folder is made 0700 when missing; one that root (or the user) does not
// own, or that others may write to, is not trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace veldrune::commands {

struct Run;

constexpr const char* DEFAULT_STATE_FOLDER = "/var/lib/veldrune";
constexpr const char* STATE_FOLDER_VARIABLE = "VELDRUNE_STATE_DIR";

// The state folder of this process: VELDRUNE_STATE_DIR, or the default.
std::string stateFolderFromEnvironment();

// Why the folder cannot hold trusted state ("" when it can); makes it first
// when create is true and it is missing.
std::string stateFolderProblem(const std::string& folder, bool create);

// "port 1f0 select a0", or the kernel device the drive was named by.
std::string driveText(const Run& run);
// The text as a piece of a file name.
std::string fileKey(const std::string& text);

std::string journalPathFor(const std::string& folder, const std::string& drive, const std::string& chip);
std::string opcRecordPathFor(const std::string& folder, const std::string& opcFile);
// FNV-1a, 64 bits: the hash of the names and bytes above.
uint64_t fnv1a64(const void* data, size_t size);

// The lock of one drive, held while the object lives.
class DriveLock {
public:
    DriveLock() = default;
    ~DriveLock();
    DriveLock(const DriveLock&) = delete;
    DriveLock& operator=(const DriveLock&) = delete;

    enum class Result { Locked, Busy, Unavailable };
    // Takes the drive's lock in folder; Busy when another run holds it,
    // Unavailable (err says why) when no lock can be had there.
    Result take(const std::string& folder, const std::string& drive, std::string* err);
    void release();

private:
    int fd_ = -1;
};

// At the start of a run that names a drive: the drive's lock. A drive that
// another run uses ends the run (STATUS_DRIVE_BUSY) before any port is
// touched; a lock that cannot be had is only said.
void lockDrive(Run& run);

}  // namespace veldrune::commands

// The automatic backup before the first erase: W, E and SW read the whole chip
// (every bank, the OPC area included) into a new file in the working folder,
// "backup-<chip>-<yyyymmdd-hhmmss>.bin", that never replaces an earlier file
// (a suffix -2, -3, ... is added when the name is taken). The file is written
// under a name nobody can guess, flushed to disk and then linked to its own
// name (platform/files.h), so that it exists whole or not at all, readable by
// all and writable by its owner alone. VELDRUNE_NO_BACKUP=1 turns it off.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/run.h"

namespace veldrune::commands {

// The backup file and the bytes read into it (the flash before the change).
struct FlashBackup {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Makes the backup and prints "Backup of the flash: <name>"; returns its name
// and bytes, both empty when backups are off. A chip that cannot be read
// (ERR_READ_FLASH) or a file that cannot be written (ERR_WRITE_OUTPUT) ends
// the run before the erase.
FlashBackup backupFlash(Run& run);

// Writes the bytes read from the flash as the backup file and prints
// "Backup of the flash: <name>"; returns the name. A file that cannot be
// written ends the run (ERR_WRITE_OUTPUT).
std::string saveBackup(Run& run, const std::vector<uint8_t>& bytes);

}  // namespace veldrune::commands

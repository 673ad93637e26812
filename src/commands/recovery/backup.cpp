/*
 * Reads the whole chip into memory and stores it as a new file named after the chip and the local
 * time. backupFlash does the reading and shows the progress, then hands the bytes to saveBackup,
 * which can also be called alone with bytes read elsewhere. A file that cannot be written ends the
 * run there.
 */
#include "commands/recovery/backup.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "commands/chip_steps.h"
#include "flash/block_read.h"
#include "platform/console.h"
#include "platform/files.h"

namespace veldrune::commands {

namespace {

std::string backupName(Run& run) {
    std::string chip;
    for (char c : run.flash.type.chipName) {
        // Whatever else a chip name holds becomes "_", so "AB/12 C" gives "AB_12_C" and no slash
        // can point into another folder.
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
        chip += plain ? c : '_';
    }
    if (chip.empty()) chip = "flash";
    const std::tm t = run.io.localTime(run.io.calendarTime());
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return "backup-" + chip + "-" + stamp + ".bin";
}

}  // namespace

FlashBackup backupFlash(Run& run) {
    if (!run.settings.backupBeforeErase) return {};
    const uint32_t size = run.flash.type.flashSize;
    std::vector<uint8_t> bytes(size);
    platform::print(run.io, "\nBackup.....00%%");
    // The progress after the first block of each 64 KB bank.
    const uint32_t blockSize = flash::readBlockSize(run.flash);
    flash::readRange(run.link, run.flash, 0, bytes, [&run, size, blockSize](uint32_t done) {
        // This is the start of the block just read. With 400h blocks, done = 10400h gives 10000h,
        // a bank start, and a 40000h chip then shows 25%.
        const uint32_t address = (done - 1) / blockSize * blockSize;
        if ((address & 0xFFFF) == 0)
            platform::print(run.io, "\b\b\b%02d%%", static_cast<int>(uint64_t{address} * 100 / size));
        return true;
    });
    std::string name = saveBackup(run, bytes);
    return {std::move(name), std::move(bytes)};
}

std::string saveBackup(Run& run, const std::vector<uint8_t>& bytes) {
    std::string err;
    const std::string name =
        platform::writeNewFile(backupName(run), bytes.data(), bytes.size(), platform::FileUse::Recovery, &err);
    // The name that comes back is the one in use, which may differ from the one asked for; an
    // empty one means failure.
    if (name.empty()) {
        platform::print(run.io, "\n%s\n", err.c_str());
        base::fatalError(base::ERR_WRITE_OUTPUT);
    }
    platform::print(run.io, "\rBackup of the flash: %s\n", name.c_str());
    return name;
}

}  // namespace veldrune::commands

#include "commands/opc_area.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

#include "base/error_code.h"
#include "commands/flash_range.h"
#include "flash/block_read.h"
#include "image/file_streams.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

bool writeAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t wrote = ::write(fd, data, length);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        data += wrote;
        length -= static_cast<size_t>(wrote);
    }
    return true;
}

// The folder that holds path, so that the rename itself reaches the disk.
void syncFolderOf(const std::string& path) {
    const size_t cut = path.rfind('/');
    const std::string folder = cut == std::string::npos ? "." : path.substr(0, cut + 1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool whollyErased(const std::vector<uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

// A free name beside pwrcur.bin that carries the date and time:
// pwrcur-YYYYMMDD-HHMMSS.bin, with -2, -3, ... when that is taken.
std::string datedName(Run& run) {
    const std::tm t = run.io.localTime(run.io.calendarTime());
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "pwrcur-%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string name = std::string(stamp) + ".bin";
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(name, ec) && n < 1000; ++n)
        name = std::string(stamp) + "-" + std::to_string(n) + ".bin";
    return name;
}

[[noreturn]] void refuseOpcSave(Run& run, const char* why) {
    const base::RunSettings& s = run.settings;
    platform::print(run.io, "%s\n", why);
    platform::print(run.io, "%s keeps the OPC area saved before: write with /O %X %X /F to take it from there\n",
                    OPC_FILE_NAME, s.opcStart, s.opcLength);
    base::fatalError(base::ERR_WRITE_OUTPUT);
}

// Before pwrcur.bin is replaced by the area just read: an area that reads
// wholly erased (left so by an earlier run that failed after its erase) never
// replaces a saved one; a saved one that holds other bytes is kept under a
// dated name first, so that no saved OPC area is ever lost.
void keepEarlierOpcFile(Run& run, const OpcArea& area) {
    // Anything but a file (a folder of that name) is left to the save, which fails.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(OPC_FILE_NAME, ec)) return;
    if (whollyErased(area.bytes)) refuseOpcSave(run, "\nThe OPC area reads erased in the flash.");
    std::vector<uint8_t> saved(area.bytes.size() + 1, 0);
    const size_t got = loadOpcFile(OPC_FILE_NAME, saved.data(), saved.size());
    if (got == area.bytes.size() && std::equal(area.bytes.begin(), area.bytes.end(), saved.begin())) return;
    const std::string kept = datedName(run);
    if (std::rename(OPC_FILE_NAME, kept.c_str()) != 0)
        refuseOpcSave(run, "\npwrcur.bin holds another OPC area and cannot be kept under a new name.");
    platform::print(run.io, "pwrcur.bin held another OPC area: kept as %s\n", kept.c_str());
}

}  // namespace

uint16_t OpcArea::sum() const {
    uint16_t total = 0;
    for (uint8_t b : bytes) total = static_cast<uint16_t>(total + b);
    return total;
}

bool opcAreaFits(uint32_t start, uint32_t length, uint32_t flashSize) {
    const uint64_t end = uint64_t{start} + length;
    return (start & 0xFFFF) + uint64_t{length} <= image::BANK_SIZE && end <= flashSize;
}

bool saveOpcFile(const std::string& path, const uint8_t* data, size_t length) {
    const std::string fresh = path + ".new";
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool saved = writeAll(fd, data, length) && ::fsync(fd) == 0;
    saved = ::close(fd) == 0 && saved;
    if (saved && std::rename(fresh.c_str(), path.c_str()) == 0) {
        syncFolderOf(path);
        return true;
    }
    std::remove(fresh.c_str());
    return false;
}

size_t loadOpcFile(const std::string& path, uint8_t* data, size_t length) {
    image::InputStream file;
    if (!file.open(path, false)) return 0;
    return file.read(data, length);
}

void layInOpcArea(image::Image& image, const OpcArea& area) {
    const size_t end = std::min(image.bytes.size(), size_t{area.start} + area.bytes.size());
    for (size_t address = area.start; address < end; ++address) image.bytes[address] = area.bytes[address - area.start];
}

void readOpcFromFlash(Run& run, OpcArea& area, size_t from) {
    const uint32_t blockSize = flash::readBlockSize(run.flash);
    // The blocks step from the area's start: the first one read is the one that holds index from.
    const size_t first = from - from % blockSize;
    if (first >= area.bytes.size()) return;
    std::vector<uint8_t> bytes(area.bytes.size() - first);
    flash::readRange(run.link, run.flash, area.start + static_cast<uint32_t>(first), bytes);
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(from - first), bytes.end(),
              area.bytes.begin() + static_cast<std::ptrdiff_t>(from));
}

OpcArea prepareOpcArea(Run& run) {
    const base::RunSettings& s = run.settings;
    OpcArea area;
    area.start = s.opcStart;
    area.bytes.assign(s.opcLength, 0xFF);
    if (s.opcFromFlash) {
        readOpcFromFlash(run, area, 0);
        keepEarlierOpcFile(run, area);
        if (!saveOpcFile(OPC_FILE_NAME, area.bytes.data(), area.bytes.size())) {
            platform::print(run.io, "Save OPC to file fail\n");
            base::fatalError(base::ERR_WRITE_OUTPUT);
        }
        return area;
    }
    const size_t got = loadOpcFile(OPC_FILE_NAME, area.bytes.data(), area.bytes.size());
    if (got < area.bytes.size()) {
        platform::print(run.io, "Read OPC from file fail\n");
        readOpcFromFlash(run, area, got);
    }
    return area;
}

}  // namespace veldrune::commands

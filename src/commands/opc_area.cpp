#include "commands/opc_area.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error_code.h"
#include "base/exit_status.h"
#include "commands/chip_steps.h"
#include "commands/recovery/recovery.h"
#include "commands/recovery/state_folder.h"
#include "flash/block_read.h"
#include "platform/console.h"
#include "platform/files.h"

namespace veldrune::commands {

namespace {

bool whollyErased(const std::vector<uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

// Keeps pwrcur.bin under a free name beside it that carries the date and
// time: pwrcur-YYYYMMDD-HHMMSS.bin, with -2, -3, ... when that is taken. A
// link never replaces a file of that name; "" when no name could be had.
std::string keepUnderDatedName(Run& run) {
    const std::tm t = run.io.localTime(run.io.calendarTime());
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "pwrcur-%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    for (int n = 1; n < 1000; ++n) {
        const std::string name = std::string(stamp) + (n == 1 ? "" : "-" + std::to_string(n)) + ".bin";
        if (::link(OPC_FILE_NAME, name.c_str()) == 0) {
            ::unlink(OPC_FILE_NAME);
            platform::syncFolderOf(name);
            return name;
        }
        if (errno != EEXIST) break;
    }
    return "";
}

[[noreturn]] void refuseOpcSave(Run& run, const char* why) {
    const base::RunSettings& s = run.settings;
    platform::print(run.io, "%s\n", why);
    platform::print(run.io, "%s keeps the OPC area saved before: write with /O %X %X /F to take it from there\n",
                    OPC_FILE_NAME, s.opcStart, s.opcLength);
    base::fatalError(base::ERR_WRITE_OUTPUT);
}

std::string otherDriveNeedingOpcFile(Run& run);

// Before pwrcur.bin is replaced by the area just read: an area that reads
// wholly erased (left so by an earlier run that failed after its erase) never
// replaces a saved one; a saved one that holds other bytes is kept under a
// dated name first, so that no saved OPC area is ever lost.
void keepEarlierOpcFile(Run& run, const OpcArea& area) {
    struct stat st {};
    // Nothing there, or a folder, which is left to the save (it fails).
    if (::lstat(OPC_FILE_NAME, &st) != 0 || S_ISDIR(st.st_mode)) return;
    const std::string waiting = otherDriveNeedingOpcFile(run);
    if (!waiting.empty()) {
        platform::print(run.io,
                        "\n%s here holds the OPC area of the interrupted write to %s: finish that write first,\n"
                        "or run this one in another folder. Nothing was changed.\n",
                        OPC_FILE_NAME, waiting.c_str());
        throw base::RunExit(base::STATUS_FINISH_FIRST, true);
    }
    const std::string untrusted = platform::untrustedReason(OPC_FILE_NAME);
    if (untrusted.empty()) {
        if (whollyErased(area.bytes)) refuseOpcSave(run, "\nThe OPC area reads erased in the flash.");
        std::vector<uint8_t> saved(area.bytes.size() + 1, 0);
        const size_t got = loadOpcFile(OPC_FILE_NAME, saved.data(), saved.size());
        if (got == area.bytes.size() && std::equal(area.bytes.begin(), area.bytes.end(), saved.begin())) return;
    }
    // One that is not ours (a link, a FIFO, another user's file) is moved
    // aside as it is, never read nor followed.
    const std::string kept = keepUnderDatedName(run);
    if (kept.empty())
        refuseOpcSave(run, "\npwrcur.bin holds another OPC area and cannot be kept under a new name.");
    if (untrusted.empty()) platform::print(run.io, "pwrcur.bin held another OPC area: kept as %s\n", kept.c_str());
    else platform::print(run.io, "pwrcur.bin was not ours (%s): moved aside as %s\n", untrusted.c_str(), kept.c_str());
}

std::string opcFilePath() {
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(OPC_FILE_NAME, ec);
    return ec ? OPC_FILE_NAME : path.lexically_normal().string();
}

std::string hashText(const std::vector<uint8_t>& bytes) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(fnv1a64(bytes.data(), bytes.size())));
    return text;
}

// Which drive and chip the pwrcur.bin of this folder was read from, as the
// state folder knows it: "drive\nchip" of the record whose bytes are still
// those of the file; "" when nothing trusted is known.
std::string recordedOrigin(Run& run, const std::vector<uint8_t>& bytes) {
    const std::string record = opcRecordPathFor(run.stateFolder, opcFilePath());
    if (!platform::untrustedReason(record).empty()) return "";
    std::vector<uint8_t> text;
    std::string err;
    if (!platform::readFile(record, 4096, &text, &err, false)) return "";
    std::istringstream in(std::string(text.begin(), text.end()));
    std::string line, drive, chip, hash;
    if (!std::getline(in, line) || line != "veldrune-opc 1") return "";
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string key = line.substr(0, space), value = line.substr(space + 1);
        if (key == "drive") drive = value;
        else if (key == "chip") chip = value;
        else if (key == "hash") hash = value;
    }
    return hash == hashText(bytes) ? drive + "\n" + chip : "";
}

// Remembers in the state folder which drive and chip pwrcur.bin was read
// from; a record that cannot be written is said, the run goes on.
void recordOrigin(Run& run, const std::vector<uint8_t>& bytes) {
    std::string text = "veldrune-opc 1\nfile " + opcFilePath() + "\ndrive " + driveText(run) + "\nchip " +
                       run.flash.type.chipName + "\nhash " + hashText(bytes) + "\n";
    std::string err;
    if (!stateFolderProblem(run.stateFolder, true).empty() ||
        !platform::replaceFile(opcRecordPathFor(run.stateFolder, opcFilePath()), text.data(), text.size(),
                               platform::FileUse::Private, &err))
        platform::print(run.io, "Which drive pwrcur.bin was read from cannot be recorded in %s\n",
                        run.stateFolder.c_str());
}

// The drive of an interrupted run whose OPC area is in this folder's
// pwrcur.bin; "" when there is none or it is this drive.
std::string otherDriveNeedingOpcFile(Run& run) {
    const std::string here = opcFilePath();
    const std::string drive = driveText(run);
    for (const JournalRecord& record : unfinishedRuns(run.stateFolder))
        if (record.opcFile == here && record.drive != drive) return record.drive;
    return "";
}

// With /F the area comes from pwrcur.bin only when it is ours: an ordinary
// file that root or the user owns and nobody else may write to.
void refuseForeignOpcFile(Run& run) {
    struct stat st {};
    if (::lstat(OPC_FILE_NAME, &st) != 0) return;
    const std::string untrusted = platform::untrustedReason(OPC_FILE_NAME);
    if (untrusted.empty()) return;
    platform::print(run.io, "\n%s is not used for /F: %s. Nothing was changed.\n", OPC_FILE_NAME, untrusted.c_str());
    throw base::RunExit(base::STATUS_REFUSED, true);
}

// With /F, a pwrcur.bin read from another drive (or another chip) never goes
// into this one: each drive's calibration is its own.
void refuseOpcFileOfOtherDrive(Run& run) {
    std::vector<uint8_t> bytes;
    std::string err;
    if (!platform::readFile(OPC_FILE_NAME, 1 << 24, &bytes, &err, false)) return;
    std::string origin;
    const std::string waiting = otherDriveNeedingOpcFile(run);
    if (!waiting.empty()) origin = waiting + " (its write did not finish)";
    const std::string recorded = recordedOrigin(run, bytes);
    const size_t cut = recorded.find('\n');
    if (origin.empty() && cut != std::string::npos &&
        (recorded.substr(0, cut) != driveText(run) || recorded.substr(cut + 1) != run.flash.type.chipName))
        origin = recorded.substr(0, cut) + ", chip " + recorded.substr(cut + 1);
    if (origin.empty()) return;
    platform::print(run.io, "\n%s was read from %s, not from this drive: it is not used for /F. Nothing was changed.\n",
                    OPC_FILE_NAME, origin.c_str());
    throw base::RunExit(base::STATUS_REFUSED, true);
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
    std::string err;
    return platform::replaceFile(path, data, length, platform::FileUse::Recovery, &err);
}

size_t loadOpcFile(const std::string& path, uint8_t* data, size_t length) {
    std::vector<uint8_t> bytes;
    std::string err;
    if (!platform::readFile(path, length, &bytes, &err, false)) return 0;
    std::copy(bytes.begin(), bytes.end(), data);
    return bytes.size();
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
        recordOrigin(run, area.bytes);
        return area;
    }
    refuseForeignOpcFile(run);
    refuseOpcFileOfOtherDrive(run);
    const size_t got = loadOpcFile(OPC_FILE_NAME, area.bytes.data(), area.bytes.size());
    if (got < area.bytes.size()) {
        platform::print(run.io, "Read OPC from file fail\n");
        readOpcFromFlash(run, area, got);
    }
    return area;
}

}  // namespace veldrune::commands

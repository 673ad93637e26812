/*
 * Lists optical drives by walking the block device folder and reading two small text files for
 * each match. srNumber() picks the entries and supplies the sort key, and attribute() makes the
 * texts fit to print. Unreadable attributes leave the model shorter or empty, but the drive stays
 * in the list.
 */
#include "host/kernel_drives.h"

#include <algorithm>
#include <fstream>
#include <string>

namespace veldrune::host {

namespace {

// The first line of a sysfs attribute, without its padding; empty when unreadable.
std::string attribute(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return "";
    std::string text;
    // Control characters become question marks, so a drive's text cannot send escape sequences to
    // the terminal. This comes before the trimming, which removes spaces only.
    for (char c : line) text += static_cast<unsigned char>(c) >= 0x20 && c != 0x7F ? c : '?';
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The number after "sr", or -1 when the name is not sr followed by digits only.
long srNumber(const std::string& name) {
    // At most seven digits pass, so the number fits a long and std::stol cannot throw.
    if (name.size() < 3 || name.size() > 9 || name.compare(0, 2, "sr") != 0) return -1;
    if (!std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; })) return -1;
    return std::stol(name.substr(2));
}

}  // namespace

std::vector<platform::KernelDrive> kernelOpticalDrives(const std::filesystem::path& root) {
    std::vector<std::pair<long, platform::KernelDrive>> found;
    std::error_code error;
    // With the error code given, a folder that cannot be opened yields an empty walk instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
        const std::string name = entry.path().filename().string();
        const long number = srNumber(name);
        if (number < 0) continue;
        platform::KernelDrive drive;
        drive.device = "/dev/" + name;
        const std::string vendor = attribute(entry.path() / "device" / "vendor");
        const std::string model = attribute(entry.path() / "device" / "model");
        // The joining space is added only when both parts are there.
        drive.model = vendor.empty() ? model : model.empty() ? vendor : vendor + " " + model;
        found.emplace_back(number, std::move(drive));
    }
    // Folder order is unspecified, and sorting by name would put sr10 before sr2.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<platform::KernelDrive> drives;
    for (auto& [number, drive] : found) drives.push_back(std::move(drive));
    return drives;
}

}  // namespace veldrune::host

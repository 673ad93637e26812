// A fresh temporary folder for one test, removed afterwards. Working inside it
// (enter()) makes relative file names land there; the old working folder comes
// back when the object goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace veldrune::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Makes this folder the working folder until destruction.
    void enter();

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

std::string readText(const std::filesystem::path& file);
std::vector<uint8_t> readBytes(const std::filesystem::path& file);
void writeText(const std::filesystem::path& file, const std::string& text);
void writeBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes);

// Folder of the built executable (veldrune.typ lies beside it) and of the sources.
std::filesystem::path buildDir();
std::filesystem::path sourceDir();

}  // namespace veldrune::testing

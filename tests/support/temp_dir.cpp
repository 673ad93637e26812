/*
 * Gives tests temporary folders and helpers that read and write whole files. When
 * VELDRUNE_STATE_DIR is not set, a static object points it at a new folder and removes that folder
 * at program exit. TempDir makes its folder in the constructor, enter() moves the process into it,
 * and the destructor undoes both.
 */
#include "support/temp_dir.h"

#include <cstdlib>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <stdlib.h>

namespace veldrune::testing {

namespace {

// No test run of the tool writes into /var/lib: unless the environment names
// a state folder, every test program gets one of its own, removed at its end.
struct StateFolderOfTests {
    StateFolderOfTests() {
        if (std::getenv("VELDRUNE_STATE_DIR") != nullptr) return;
        std::string pattern = (std::filesystem::temp_directory_path() / "veldrune-state-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place; if it fails, folder stays empty
        // and the destructor removes nothing.
        if (::mkdtemp(pattern.data()) == nullptr) return;
        folder = pattern;
        ::setenv("VELDRUNE_STATE_DIR", folder.c_str(), 1);
    }
    ~StateFolderOfTests() {
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
    std::filesystem::path folder;
};
const StateFolderOfTests stateFolderOfTests;

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veldrune-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The working folder goes back first, so the process is not left in a removed one; the error
    // codes keep the destructor from throwing.
    if (!previous_.empty()) std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::enter() {
    // Only the first call records the old folder; a second one would record the temporary folder
    // itself.
    if (previous_.empty()) previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
}

std::string readText(const std::filesystem::path& file) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> readBytes(const std::filesystem::path& file) {
    std::string text = readText(file);
    return std::vector<uint8_t>(text.begin(), text.end());
}

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

void writeBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::filesystem::path buildDir() { return VELDRUNE_BUILD_DIR; }
std::filesystem::path sourceDir() { return VELDRUNE_SOURCE_DIR; }

}  // namespace veldrune::testing

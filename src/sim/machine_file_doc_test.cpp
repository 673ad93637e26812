// docs/machine-file.md and the reader name the same keys: a key the reader
// takes but the page does not describe, or one the page describes but the
// reader refuses, fails here.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/machine_file.h"
#include "support/temp_dir.h"

namespace veldrune::sim {
namespace {

using KeySet = std::set<std::pair<std::string, std::string>>;  // (section, key)

std::string join(const std::string& section, const std::string& key) {
    return section.empty() ? key : section + "." + key;
}

// The texts between backticks.
std::vector<std::string> backticked(const std::string& text) {
    std::vector<std::string> out;
    for (size_t open = text.find('`'); open != std::string::npos; open = text.find('`', open)) {
        const size_t close = text.find('`', open + 1);
        if (close == std::string::npos) break;
        out.push_back(text.substr(open + 1, close - open - 1));
        open = close + 1;
    }
    return out;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A table name as the page writes it, `[drive.chip]` or `[[drive]]`, as
// (its section, its key); nothing for any other text.
std::optional<std::pair<std::string, std::string>> tableName(const std::string& text) {
    if (text.size() < 3 || text.front() != '[' || text.back() != ']') return std::nullopt;
    const std::string path = text.substr(text.find_first_not_of('['), text.find(']') - text.find_first_not_of('['));
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return std::pair{std::string(), path};
    return std::pair{path.substr(0, dot), path.substr(dot + 1)};
}

// The keys the page describes. A heading names its section ("Top-level keys",
// or a table name in backticks, which is itself a key of its parent). In
// each table headed "| Key |" the first cell names keys of that section, or
// tables by their name; a type cell `{ a, b }` names the keys of the tables
// that the key's array holds. Problems: tables under no section.
KeySet documentedKeys(const std::string& page, std::vector<std::string>& problems) {
    KeySet keys;
    std::optional<std::string> section;
    bool inTable = false;
    std::istringstream lines(page);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind('#', 0) == 0) {
            section.reset();
            const auto names = backticked(line);
            if (line.find("Top-level keys") != std::string::npos) {
                section = "";
            } else if (!names.empty()) {
                if (const auto table = tableName(names.front())) {
                    keys.insert(*table);
                    section = join(table->first, table->second);
                }
            }
            continue;
        }
        if (line.rfind("| Key |", 0) == 0) {
            inTable = true;
            if (!section) problems.push_back("a key table under a heading that names no table: " + line);
            continue;
        }
        if (line.rfind('|', 0) != 0) inTable = false;
        if (!inTable || !section || line.rfind("|---", 0) == 0) continue;
        std::vector<std::string> cells;
        std::istringstream row(line.substr(1));
        for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
        if (cells.size() < 2) continue;
        const auto names = backticked(cells[0]);
        for (const std::string& name : names) {
            if (const auto table = tableName(name)) keys.insert(*table);
            else keys.insert({*section, name});
        }
        for (const std::string& type : backticked(cells[1])) {
            if (type.size() < 2 || type.front() != '{' || type.back() != '}' || names.size() != 1) continue;
            std::istringstream inner(type.substr(1, type.size() - 2));
            for (std::string key; std::getline(inner, key, ',');) keys.insert({join(*section, names[0]), trimmed(key)});
        }
    }
    return keys;
}

KeySet readerKeys() {
    const auto list = machineFileKeys();
    return KeySet(list.begin(), list.end());
}

// What one set has and the other lacks, one "section: key" per line.
std::string missingFrom(const KeySet& from, const KeySet& has) {
    std::string out;
    for (const auto& [section, key] : has)
        if (from.count({section, key}) == 0)
            out += "  " + (section.empty() ? "(top level)" : section) + ": " + key + "\n";
    return out;
}

TEST(MachineFileDoc, ThePageAndTheReaderNameTheSameKeys) {
    const std::string page = testing::readText(testing::sourceDir() / "docs" / "machine-file.md");
    std::vector<std::string> problems;
    const KeySet documented = documentedKeys(page, problems);
    const KeySet read = readerKeys();
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(missingFrom(documented, read), "") << "keys the reader takes that docs/machine-file.md does not describe";
    EXPECT_EQ(missingFrom(read, documented), "") << "keys docs/machine-file.md describes that the reader refuses";
}

// The comparison sees a key left out of the page and one the reader does not know.
TEST(MachineFileDoc, APageThatDisagreesIsSeen) {
    const std::string page =
        "## Top-level keys\n\n| Key | Type |\n|---|---|\n| `port_cost_ns` | integer |\n| `colour` | string |\n\n"
        "## `[[drive]]`: an optical drive\n\n| Key | Type |\n|---|---|\n| `position`, `dialect` | integer |\n"
        "| `[drive.chip]` | table |\n\n### `[drive.faults]`\n\n| Key | Type | Meaning |\n|---|---|---|\n"
        "| `program_fails` | array of `{ address, times }` | cells |\n";
    std::vector<std::string> problems;
    const KeySet documented = documentedKeys(page, problems);
    EXPECT_TRUE(problems.empty());
    const KeySet expected{{"", "port_cost_ns"},  {"", "colour"},          {"", "drive"},
                          {"drive", "position"}, {"drive", "dialect"},    {"drive", "chip"},
                          {"drive", "faults"},   {"drive.faults", "program_fails"},
                          {"drive.faults.program_fails", "address"},      {"drive.faults.program_fails", "times"}};
    EXPECT_EQ(documented, expected);
    const std::string unknown = missingFrom(readerKeys(), documented);
    EXPECT_EQ(unknown, "  (top level): colour\n");
    EXPECT_NE(missingFrom(documented, readerKeys()).find("  drive: flash_image\n"), std::string::npos);
}

}  // namespace
}  // namespace veldrune::sim

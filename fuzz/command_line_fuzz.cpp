// The command-line parser, without a machine: the words read, then the file
// names built from them (whether a numbered file exists is decided by the
// name's own bytes, so both ways are taken). The fuzzer's bytes are the
// arguments, separated by NUL bytes. Beyond "no crash": a line to run has a
// command, a drive 1..4 when it names one, no option or dash word in its file
// list, and file names that are its arguments or numbered names made from one
// of them (one bank digit added); only E and C go without a file list.
#include <algorithm>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/command_words.h"
#include "fuzz_support.h"

using namespace veldrune;

namespace {

// name is argument, or argument with one character put in.
bool madeFrom(const std::string& name, const std::string& argument) {
    if (name == argument) return true;
    if (name.size() != argument.size() + 1) return false;
    size_t i = 0;
    while (i < argument.size() && name[i] == argument[i]) ++i;
    return name.compare(i + 1, std::string::npos, argument, i) == 0;
}

bool anOptionWord(const std::string& word) {
    return !word.empty() && (word[0] == '-' || (word[0] == '/' && word.size() >= 2 && word.find('/', 1) == std::string::npos));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"veldrune"};
    std::string current;
    for (size_t i = 0; i < size && args.size() < 24; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty()) args.push_back(current);

    const app::CommandLine line = app::parseCommandWords(args);
    if (line.verdict != app::LineVerdict::Run) {
        fuzz::check(line.verdict != app::LineVerdict::Usage || line.refusal.find('\n') == std::string::npos,
                    "a refusal of more than one line");
        return 0;
    }
    const base::RunSettings& words = line.settings;
    fuzz::check(words.command != base::CMD_NONE, "a parsed line without a command");
    fuzz::check(line.drive != app::DriveChoice::Number || (line.driveNumber >= 1 && line.driveNumber <= 4),
                "a drive number outside 1..4");
    fuzz::check(line.fileWords.size() <= 4, "more than four names listed");
    for (size_t k = 1; k < line.fileWords.size(); ++k)
        fuzz::check(!anOptionWord(line.fileWords[k]), "an option word taken as a file name");
    fuzz::check(!line.fileWords.empty() || words.command == base::CMD_ERASE || words.checkAndUnlock,
                "no file list for a command that needs one");
    fuzz::check(!(words.command == base::CMD_ERASE && words.skipOpc), "E with /O accepted");

    base::RunSettings settings = words;
    const std::string unused = app::buildFileNames(
        line, settings, [](const std::string& name) { return !name.empty() && (name.back() & 1) != 0; });
    if (!unused.empty()) {
        fuzz::check(line.fileWords.size() > 1, "a single name refused as not used");
        return 0;
    }
    fuzz::check(settings.fileCount <= base::MAX_FILE_NAMES, "more file names than the list holds");
    for (size_t k = 0; k < settings.fileCount; ++k) {
        const std::string& name = settings.fileNames[k];
        const bool fromArgs = std::any_of(args.begin() + 1, args.end(),
                                          [&](const std::string& a) { return madeFrom(name, a); });
        fuzz::check(fromArgs, "a file name that is no argument of the line");
    }
    return 0;
}

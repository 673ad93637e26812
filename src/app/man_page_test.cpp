// The manual page made at build time, and the text of --help, name every
// command word and option that the command line knows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/usage.h"
#include "support/temp_dir.h"

namespace veldrune::app {
namespace {

// A term of the page: a line that starts with the word in bold (alone, with
// its number "<n>", or with its arguments after it).
bool hasTerm(const std::string& page, const std::string& word) {
    for (const char* after : {"\\fR", "<n>\\fR"}) {
        if (page.find("\n\\fB" + word + after) != std::string::npos) return true;
    }
    return false;
}

std::vector<std::string> parserWords() {
    std::vector<std::string> words = knownCommandWords();
    const std::vector<std::string> options = knownOptionWords();
    words.insert(words.end(), options.begin(), options.end());
    return words;
}

TEST(ManPage, NamesEveryCommandWordAndOptionThatTheParserKnows) {
    const std::string page = testing::readText(testing::buildDir() / "veldrune.8");
    ASSERT_NE(page.find(".TH \"veldrune\" \"8\""), std::string::npos) << "the page was made from its source";
    std::vector<std::string> words = parserWords();
    words.insert(words.end(), {"--help", "--version", "--list", "--list-chips", "/M", "VELDRUNE_MACHINE", "VELDRUNE_TRACE",
                               "VELDRUNE_ALLOW_DRIVER_PORTS"});
    ASSERT_GE(words.size(), 20u);
    for (const std::string& word : words) EXPECT_TRUE(hasTerm(page, word)) << word;
    for (const char* status : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "240-255"})
        EXPECT_NE(page.find("\\fB" + std::string(status) + "\\fR"), std::string::npos) << "exit status " << status;
}

// A term of the help: the word before the colon of its line ("  R:",
// "/Ax:", "/M<n>:"), wherever it stands on the line.
bool hasHelpTerm(const std::string& help, const std::string& word) {
    for (const char* after : {":", "x:", "<n>:"}) {
        for (const char* before : {" ", "\n"})
            if (help.find(before + word + after) != std::string::npos) return true;
    }
    return false;
}

TEST(Help, NamesEveryCommandOptionAndDriveFormAndAsksForRoot) {
    const std::string help = helpText();
    std::vector<std::string> words = parserWords();
    words.insert(words.end(),
                 {"/M", "--help", "--version", "--list", "--list-chips", "1", "2", "3", "4", "/dev/srN"});
    for (const std::string& word : words) EXPECT_TRUE(hasHelpTerm(help, word)) << word << " in:\n" << help;
    EXPECT_NE(help.find("as root"), std::string::npos) << help;

    // The usage text of a rejected line is all in it, without the blanks
    // that end its lines; no line of the help ends in a blank or is wider
    // than a terminal of 80 columns.
    EXPECT_EQ(help.rfind("\nEx1: VELDRUNE <R|W|E|C|UW> [/C] [/O XXXXX YYYYY [/F]] [/Ax] [/T] <file list>\n", 0), 0u);
    EXPECT_NE(help.find("\n        SR: Read  ICE28LF010 FLASH            SW: Write ICE28LF010 FLASH\n"),
              std::string::npos);
    EXPECT_NE(help.find("Maximum:  8000h\n"), std::string::npos);
    size_t start = 0;
    for (size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = help.substr(start, end - start);
        EXPECT_LE(line.size(), 79u) << line;
        EXPECT_TRUE(line.empty() || line.back() != ' ') << "[" << line << "]";
    }
    EXPECT_EQ(start, help.size()) << "the help ends with a newline";
}

}  // namespace
}  // namespace veldrune::app

// The manual page made at build time names every command word and option
// that the command line knows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"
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

TEST(ManPage, NamesEveryCommandWordAndOptionThatTheParserKnows) {
    const std::string page = testing::readText(testing::buildDir() / "veldrune.1");
    ASSERT_NE(page.find(".TH \"veldrune\" \"1\""), std::string::npos) << "the page was made from its source";
    std::vector<std::string> words = knownCommandWords();
    const std::vector<std::string> options = knownOptionWords();
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {"--help", "--version", "/M", "VELDRUNE_MACHINE", "VELDRUNE_TRACE",
                               "VELDRUNE_ALLOW_DRIVER_PORTS"});
    ASSERT_GE(words.size(), 20u);
    for (const std::string& word : words) EXPECT_TRUE(hasTerm(page, word)) << word;
    for (const char* status : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "240-255"})
        EXPECT_NE(page.find("\\fB" + std::string(status) + "\\fR"), std::string::npos) << "exit status " << status;
}

}  // namespace
}  // namespace veldrune::app

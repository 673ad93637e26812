/*
 * Runs decodeTerminalKey over a table of byte strings and checks how many bytes the first key
 * takes and which key it is. Each row also says whether more bytes may still come, since that
 * decides between waiting and settling for what is there. A separate test checks KEY_EXTENDED
 * against the drive menu's arithmetic.
 */
#include "host/key_decoder.h"

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace veldrune::host {

using namespace veldrune::platform;
namespace {

struct KeyCase {
    const char* name;
    std::string_view bytes;
    bool moreMayCome;
    size_t taken;  // 0: wait for more
    int key;
};

class DecodeTerminalKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(DecodeTerminalKey, TakesOneKey) {
    const KeyCase& c = GetParam();
    int key = -999;
    EXPECT_EQ(decodeTerminalKey(c.bytes, c.moreMayCome, key), c.taken);
    // With 0 bytes taken there is no key yet, so the key is left uncompared.
    if (c.taken > 0) {
        EXPECT_EQ(key, c.key);
    }
}

using namespace std::string_view_literals;

// The same bytes appear with both flags: Esc [ 1 takes 0 while more may come, but 3 once nothing
// will. A second Esc inside a sequence stays behind as the start of the next key.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTerminalKey,
    ::testing::Values(
        KeyCase{"Nothing", ""sv, false, 0, 0},
        KeyCase{"PlainKey", "2x"sv, true, 1, '2'},
        KeyCase{"HighByte", "\xe9"sv, true, 1, 0xE9},
        KeyCase{"LoneEscWhileMoreMayCome", "\x1b"sv, true, 0, 0},
        KeyCase{"LoneEscWhenNothingFollowed", "\x1b"sv, false, 1, KEY_ESC},
        KeyCase{"EscTwice", "\x1b\x1b"sv, true, 1, KEY_ESC},
        KeyCase{"ArrowUp", "\x1b[A"sv, true, 3, KEY_EXTENDED},
        KeyCase{"ArrowThenKey", "\x1b[Bq"sv, true, 3, KEY_EXTENDED},
        KeyCase{"DeleteWithParameter", "\x1b[3~"sv, true, 4, KEY_EXTENDED},
        KeyCase{"F5WithModifiers", "\x1b[15;2~"sv, true, 7, KEY_EXTENDED},
        KeyCase{"CsiNotComplete", "\x1b[1"sv, true, 0, 0},
        KeyCase{"CsiCutOffIsStillOneKey", "\x1b[1"sv, false, 3, KEY_EXTENDED},
        KeyCase{"CsiBrokenByAControlByte", "\x1b[1\x1b"sv, true, 3, KEY_EXTENDED},
        KeyCase{"LinuxConsoleF1", "\x1b[[A"sv, true, 4, KEY_EXTENDED},
        KeyCase{"Ss3F1", "\x1bOP"sv, true, 3, KEY_EXTENDED},
        KeyCase{"Ss3NotComplete", "\x1bO"sv, true, 0, 0},
        KeyCase{"AltWithKey", "\x1bx"sv, true, 2, KEY_EXTENDED},
        KeyCase{"OverlongSequenceIsCut", "\x1b[1111111111111111111111~"sv, true, 16, KEY_EXTENDED}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// An extended key whose low byte lay between '1' and '8' would give 0 to 7 here and could pick a
// drive.
TEST(DecodeTerminalKeyMenu, AnExtendedKeySelectsNoMenuEntry) {
    // The menu takes (key - '1') as an 8-bit value and compares it with the drive count (at most 8).
    EXPECT_GE(static_cast<uint8_t>(KEY_EXTENDED - '1'), 8);
    // Were the two equal, an arrow key would act as Esc.
    EXPECT_NE(KEY_EXTENDED, KEY_ESC);
}

}  // namespace
}  // namespace veldrune::host

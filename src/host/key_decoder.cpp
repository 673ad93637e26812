#include "host/key_decoder.h"

#include "platform/platform.h"

namespace veldrune::host {

using namespace veldrune::platform;

namespace {

constexpr char ESC = 0x1B;
// Longer sequences are cut here: the rest is read as further keys.
constexpr size_t LONGEST = 16;

bool isParameterOrIntermediate(unsigned char c) { return c >= 0x20 && c <= 0x3F; }
bool isFinal(unsigned char c) { return c >= 0x40 && c <= 0x7E; }

}  // namespace

size_t decodeTerminalKey(std::string_view bytes, bool moreMayCome, int& key) {
    if (bytes.empty()) return 0;
    if (bytes[0] != ESC) {
        key = static_cast<unsigned char>(bytes[0]);
        return 1;
    }
    if (bytes.size() == 1) {
        if (moreMayCome) return 0;
        key = KEY_ESC;
        return 1;
    }
    const unsigned char second = static_cast<unsigned char>(bytes[1]);
    if (second == static_cast<unsigned char>(ESC)) {
        // Esc pressed twice: the first is a key of its own.
        key = KEY_ESC;
        return 1;
    }
    // The sequence ends after `end` bytes; incomplete when it needs more than there are.
    size_t end;
    if (second == '[') {
        // CSI: parameters and intermediates, then one final byte. The Linux
        // console's F1..F5 are "Esc [ [ A".."Esc [ [ E".
        size_t i = 2;
        if (i < bytes.size() && bytes[i] == '[') {
            end = 4;
        } else {
            while (i < bytes.size() && i < LONGEST && isParameterOrIntermediate(static_cast<unsigned char>(bytes[i])))
                ++i;
            if (i < bytes.size() && i < LONGEST && isFinal(static_cast<unsigned char>(bytes[i])))
                end = i + 1;
            else if (i == bytes.size() && i < LONGEST)
                end = i + 1;  // still in the parameters: the final byte is to come
            else
                end = i;  // cut short or broken off by a byte that cannot be in it
        }
    } else if (second == 'O') {
        end = 3;  // SS3: one more byte (F1..F4, keypad keys)
    } else {
        end = 2;  // Alt with a key
    }
    if (end > bytes.size()) {
        if (moreMayCome) return 0;
        end = bytes.size();
    }
    key = KEY_EXTENDED;
    return end;
}

}  // namespace veldrune::host

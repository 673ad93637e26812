// Keys from a terminal in raw mode. A plain key is one byte. Arrow, function
// and editing keys, and Alt with a key, arrive as escape sequences starting
// with the byte Esc; each such sequence is one key, KEY_EXTENDED, never Esc.
// A lone Esc byte (nothing follows it at once) is the Esc key.
#pragma once

#include <cstddef>
#include <string_view>

namespace veldrune::host {

// An arrow, function or other key sent as an escape sequence. Like the first
// code of the PC keyboard's two-code keys it selects no menu entry.
constexpr int KEY_EXTENDED = 0xE0;

// Decodes the key at the front of bytes into key and returns how many bytes it
// took. Returns 0 (key unset) when bytes is empty, or when moreMayCome and the
// bytes so far are the start of a sequence that is not complete yet: the
// caller waits a moment for the rest and asks again, with moreMayCome false
// once nothing more came.
size_t decodeTerminalKey(std::string_view bytes, bool moreMayCome, int& key);

}  // namespace veldrune::host

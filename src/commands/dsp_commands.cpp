// The DSP memory is seen through the debug window as three byte planes of
// 8,192 bytes; word n has its low byte at n, its middle byte at n + 0x2000
// and its high byte at n + 0x4000. The dump file holds one word per line as
// six hex digits, high byte first.
#include "commands/dsp_commands.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "commands/debug_entry.h"
#include "commands/image_banks.h"
#include "image/file_streams.h"
#include "image/open_failure.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

using base::fatalError;

constexpr uint32_t PLANE_SIZE = 0x2000;
constexpr uint32_t MAX_DSP_WORD = 0xFFFFFF;  // three byte planes: 24 bits
constexpr uint32_t DUMP_WORDS = 6144;
constexpr size_t DUMP_LINE_CHARS = 18;  // the most a dump line holds before its line end
constexpr int MAX_RESTARTS = 100;

// The line read as one hexadecimal number, as a C library scan would take it:
// leading blanks, an optional 0x, then hex digits. Nothing when the line holds
// no number; a number above MAX_DSP_WORD comes as MAX_DSP_WORD + 1.
std::optional<uint32_t> dumpWord(const std::string& line) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i + 2 < line.size() && line[i] == '0' && (line[i + 1] == 'x' || line[i + 1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(line[i + 2])))
        i += 2;
    uint32_t value = 0;
    bool any = false;
    for (; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else break;
        value = std::min<uint32_t>(value << 4 | static_cast<uint32_t>(digit), MAX_DSP_WORD + 1);
        any = true;
    }
    if (!any) return std::nullopt;
    return value;
}

// A line holds one hexadecimal number, with blanks around it and a 0x before
// it allowed, or nothing but blanks (no word). Any other character would be
// cut off by the scan and leave a different word than the line shows.
bool cleanDumpLine(const std::string& line) {
    size_t first = 0;
    size_t end = line.size();
    while (first < end && (line[first] == ' ' || line[first] == '\t')) ++first;
    while (end > first && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    if (first == end) return true;
    if (end - first > 2 && line[first] == '0' && (line[first + 1] == 'x' || line[first + 1] == 'X')) first += 2;
    for (size_t i = first; i < end; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return false;
    return true;
}

uint8_t wordByte(uint32_t word, int k) { return static_cast<uint8_t>(word >> (8 * k)); }

void printProgress(platform::Platform& io, uint32_t percent) {
    platform::print(io, "\rCount... : %02d%% ", static_cast<int>(percent));
}

// One line of the dump without its line end (LF or CR LF); false at the end
// of the file. Every line is taken whole: a line longer than a dump line would
// otherwise come in pieces, each taken as a word of its own, and every later
// word would land at the wrong address. A read error is never taken for the end.
bool readDumpLine(image::InputStream& in, std::string& line) {
    // Room for the longest line with a CR LF: a line that fills it without its
    // LF is too long.
    if (!in.readLine(line, DUMP_LINE_CHARS + 2)) {
        if (in.failed()) fatalError(base::ERR_READ_INPUT);
        return false;
    }
    const bool ended = line.back() == '\n';
    if (ended) line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!ended && in.failed()) fatalError(base::ERR_READ_INPUT);
    if (line.size() > DUMP_LINE_CHARS) fatalError(base::ERR_FORMAT);
    return true;
}

// One word of the dump per line; a blank line has none and leaves its word
// as it is.
using Dump = std::vector<std::optional<uint32_t>>;

// The whole dump is read and checked before the drive is touched: a line too
// long, with a character that is no part of a hex number or with a word that
// does not fit the DSP word (each named with its number), a file without a
// single word, or more lines than a plane has bytes (they would reach into
// the next plane) is refused.
Dump readDump(commands::Run& run) {
    image::InputStream& in = run.input;
    std::string line;
    Dump dump;
    bool anyWord = false;
    while (readDumpLine(in, line)) {
        const uint32_t number = static_cast<uint32_t>(dump.size()) + 1;
        if (number > PLANE_SIZE) fatalError(base::ERR_FORMAT);
        if (!cleanDumpLine(line)) {
            platform::print(run.io, "\nline %u of the dump holds a character that is no hex digit\n", number);
            fatalError(base::ERR_FORMAT);
        }
        const std::optional<uint32_t> word = dumpWord(line);
        if (word && *word > MAX_DSP_WORD) {
            platform::print(run.io, "\nline %u of the dump holds a word above ffffff, more than the DSP word holds\n",
                            number);
            fatalError(base::ERR_FORMAT);
        }
        if (word) anyWord = true;
        dump.push_back(word);
    }
    if (!anyWord) fatalError(base::ERR_FORMAT);
    return dump;
}

void writePass(commands::Run& run, const Dump& dump) {
    for (uint32_t n = 0; n < dump.size(); ++n) {
        if (!dump[n]) continue;
        for (int k = 0; k < 3; ++k) {
            run.link.writeFlashByte(n + static_cast<uint32_t>(k) * PLANE_SIZE, wordByte(*dump[n], k));
        }
    }
}

// True when every word reads back as written.
bool verifyPass(commands::Run& run, const Dump& dump) {
    for (uint32_t n = 0; n < dump.size(); ++n) {
        if (dump[n]) {
            uint8_t read[3];
            for (int k = 0; k < 3; ++k) read[k] = run.link.readFlashByte(n + static_cast<uint32_t>(k) * PLANE_SIZE);
            for (int k = 0; k < 3; ++k) {
                if (read[k] != wordByte(*dump[n], k)) {
                    platform::print(run.io, "count: %x index: %xwrite failed\n", k, n & 0xFFFF);
                    return false;
                }
            }
        }
        printProgress(run.io, (n + 1) * 100 / DUMP_WORDS);
    }
    return true;
}

}  // namespace

void dspReadCommand(commands::Run& run) {
    enterDebugModeOrFail(run.link, link::DSP_KEY);
    if (!run.output.open(run.settings.fileNames[0], true)) fatalError(base::ERR_OPEN_OUTPUT, run.output.error());
    for (uint32_t n = 0; n < DUMP_WORDS; ++n) {
        uint8_t bytes[3];
        for (int k = 0; k < 3; ++k) bytes[k] = run.link.readFlashByte(n + static_cast<uint32_t>(k) * PLANE_SIZE);
        // A dump that the disk did not take whole is a failure, not a success.
        if (run.output.printf("%02x%02x%02x\n", bytes[2], bytes[1], bytes[0]) != 7)
            fatalError(base::ERR_WRITE_OUTPUT);
        printProgress(run.io, n * 100 / DUMP_WORDS);
    }
    platform::print(run.io, "\rCount... : 100%% ");
    if (!run.output.close()) fatalError(base::ERR_WRITE_OUTPUT);
}

void dspWriteCommand(commands::Run& run) {
    if (!run.input.open(run.settings.fileNames[0], true)) refuseInput(image::whyNotOpened(run.settings.fileNames[0]));
    const Dump dump = readDump(run);
    run.input.close();
    enterDebugModeOrFail(run.link, link::DSP_KEY);
    int restarts = 0;
    for (;;) {
        writePass(run, dump);
        if (verifyPass(run, dump)) break;
        if (restarts >= MAX_RESTARTS) fatalError(base::ERR_VERIFY);
        ++restarts;
    }
    platform::print(run.io, "\rCount... : 100%% ");
}

}  // namespace veldrune::commands

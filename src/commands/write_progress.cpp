/*
 * Turns the byte counts reported during a write into one line of figures redrawn in place. For
 * each bank startBank comes first, then programmed and verified with counts from the start of that
 * bank. Both end in draw, which weighs the counts into a share and has overallText word it.
 */
#include "commands/write_progress.h"

#include <cstdio>

#include "image/image.h"

namespace veldrune::commands {

namespace {

// A byte programmed costs about ten times a byte read back (the rates of
// real drives the plan's estimate uses too).
constexpr uint64_t PROGRAM_WEIGHT = 86;
constexpr uint64_t VERIFY_WEIGHT = 8;
constexpr uint64_t REDRAW_MS = 500;

}  // namespace

std::string overallText(uint32_t index, uint32_t bankCount, uint32_t perMille, uint64_t programmed,
                        uint64_t elapsedMs) {
    char text[96];
    int length = std::snprintf(text, sizeof text, "  bank %u of %u, %u%% of the write", index + 1, bankCount,
                               perMille / 10);
    if (elapsedMs >= 1000 && perMille > 0 && length > 0) {
        const uint64_t bytesPerSecond = programmed * 1000 / elapsedMs;
        // The share left over the share done scales the elapsed time, rounded up to whole seconds:
        // 60000 ms at 250 per mille leaves 180 s, shown as 3:00.
        const uint64_t leftS = (elapsedMs * (1000 - perMille) / perMille + 999) / 1000;
        std::snprintf(text + length, sizeof text - static_cast<size_t>(length), ", %llu.%llu KB/s, %llu:%02llu left",
                      static_cast<unsigned long long>(bytesPerSecond / 1024),
                      static_cast<unsigned long long>(bytesPerSecond % 1024 * 10 / 1024),
                      static_cast<unsigned long long>(leftS / 60), static_cast<unsigned long long>(leftS % 60));
    }
    return text;
}

WriteProgress::WriteProgress(platform::Platform& io, uint32_t bankCount)
    : io_(io), shown_(io.consoleRedrawsInPlace()), bankCount_(bankCount == 0 ? 1 : bankCount) {}

void WriteProgress::startBank(uint32_t index) {
    // The clock starts with the first bank: the erase before it is not programming.
    if (shown_ && !started_) startMs_ = io_.elapsedMs();
    started_ = true;
    // bankCount_ is at least 1, so the subtraction cannot wrap; an index past the end counts as
    // the last bank.
    index_ = index < bankCount_ ? index : bankCount_ - 1;
    programmedInBank_ = 0;
    verifiedInBank_ = 0;
}

void WriteProgress::programmed(uint32_t bytesInBank) {
    programmedInBank_ = bytesInBank;
    draw();
}

void WriteProgress::verified(uint32_t bytesInBank) {
    programmedInBank_ = image::BANK_SIZE;
    verifiedInBank_ = bytesInBank;
    draw();
}

void WriteProgress::draw() {
    if (!shown_) return;
    const uint64_t perBank = uint64_t{image::BANK_SIZE} * (PROGRAM_WEIGHT + VERIFY_WEIGHT);
    const uint64_t done = uint64_t{index_} * perBank + uint64_t{programmedInBank_} * PROGRAM_WEIGHT +
                          uint64_t{verifiedInBank_} * VERIFY_WEIGHT;
    // BANK_SIZE cancels out: the first of two banks programmed but not yet read back gives 86 / (2
    // * 94), so 457 per mille.
    const uint32_t perMille = static_cast<uint32_t>(done * 1000 / (perBank * bankCount_));
    const uint64_t now = io_.elapsedMs();
    // Redrawn when the share moves on, or now and then for the time left.
    if (perMille / 10 == drawnPerMille_ / 10 && now - drawnMs_ < REDRAW_MS) return;
    drawnPerMille_ = perMille;
    drawnMs_ = now;
    const uint64_t programmed = uint64_t{index_} * image::BANK_SIZE + programmedInBank_;
    std::string text = overallText(index_, bankCount_, perMille, programmed, now - startMs_);
    const size_t length = text.size();
    // Spaces cover what a longer earlier text left, then one backspace per character returns the
    // cursor: 47 characters over 50 take three spaces and 50 backspaces.
    if (width_ > length) text.append(width_ - length, ' ');
    text.append(text.size(), '\b');
    width_ = length;
    io_.consoleWrite(text);
}

void WriteProgress::clear() {
    if (!shown_ || width_ == 0) return;
    std::string text(width_, ' ');
    text.append(width_, '\b');
    width_ = 0;
    // No real share matches this value in the redraw test, so the next draw is not held back.
    drawnPerMille_ = UINT32_MAX;
    io_.consoleWrite(text);
}

}  // namespace veldrune::commands

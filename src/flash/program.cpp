#include "flash/program.h"

#include "flash/block_read.h"
#include "flash/flash_commands.h"
#include "platform/console.h"

namespace veldrune::flash {

namespace {

using link::REG_ADDRESS_HIGH;
using link::REG_ADDRESS_LOW;
using link::REG_COMMAND;
using link::REG_CONTROL;
using link::REG_DATA;
using link::REG_DATA_BYTE;
using link::REG_DEVICE;
using link::REG_FEATURES;

constexpr uint8_t STATUS_BUSY = 0x80;
constexpr uint8_t STATUS_DRQ = 0x08;
// Bound of the auto page write's busy and data-request waits.
constexpr uint16_t AUTO_PAGE_WAIT_MS = 2000;
constexpr int AUTO_PAGE_POLLS = 100;
constexpr int DATA_POLLS = 1000;

constexpr uint32_t SERIAL_BLOCK = 2048;
constexpr uint32_t SERIAL_STEP = 256;
constexpr uint8_t SERIAL_STEP_FLAGS = 0x90;
constexpr uint8_t SERIAL_CODE_IDLE = 0x00;
constexpr uint8_t SERIAL_CODE_SETUP = 0x10;
constexpr uint8_t SERIAL_CODE_READ = 0x01;
constexpr uint8_t SERIAL_CODE_PROGRAM = 0x02;
constexpr uint8_t SERIAL_CODE_ERASE = 0x08;

enum class Result { Done, Failed, Retry };

// The image bytes of one call: exactly one page.
class Source {
public:
    Source(std::span<const uint8_t> page, uint32_t length) : page_(page) {
        valid_ = length != 0 && page.size() == length;
    }
    bool valid() const { return valid_; }
    uint8_t at(uint32_t i) const { return page_[i]; }
    std::span<const uint8_t> bytes() const { return page_; }

private:
    std::span<const uint8_t> page_;
    bool valid_ = false;
};

uint8_t bit16Code(uint32_t address) { return static_cast<uint8_t>(((address >> 16) & 1) << 7); }

void addToSum(ProgramResult& result, uint8_t byte) { result.sum = static_cast<uint16_t>(result.sum + byte); }

// Step shared by every attempt: the select byte, bits 17-19 for the IDE-style
// window, a fresh sum.
void beginAttempt(link::Link& link, ProgramResult& result, uint32_t address) {
    link.out(REG_DEVICE, link.deviceSelect);
    link.out(REG_FEATURES, static_cast<uint8_t>((address >> 17) & 7));
    result.sum = 0;
}

// IDE-style address latch (no status wait) and read strobe; h carries bit 16.
void addressLatch(link::Link& link, uint8_t h, uint32_t address) {
    link.out(REG_CONTROL, h | 0x15);
    link.out(REG_ADDRESS_HIGH, static_cast<uint8_t>(address >> 8));
    link.out(REG_ADDRESS_LOW, static_cast<uint8_t>(address & 0xFF));
}

void readStrobe(link::Link& link, uint8_t h) {
    link.out(REG_CONTROL, h | 0x20);
    link.out(REG_CONTROL, h | 0x08);
}

// A failed page verify: another attempt with its "www fail" line, or the end.
Result retryAfterFailedVerify(link::Link& link, int& retries) {
    if (retries >= PROGRAM_RETRIES) return Result::Failed;
    ++retries;
    platform::print(link.io, "www fail %d \n", retries);
    return Result::Retry;
}

void writePageBytes(link::Link& link, ProgramResult& result, const Source& source, uint32_t address,
                    uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t byte = source.at(i);
        addToSum(result, byte);
        link.writeFlashByte(address + i, byte);
    }
}

// Puts bits 17-19 of an address back into the features register when it
// goes out of scope (a failed wait, Esc), unless that was done already.
class BankBitsBack {
public:
    BankBitsBack(link::Link& link, uint32_t address)
        : link_(link), bits_(static_cast<uint8_t>((address >> 17) & 7)) {}
    ~BankBitsBack() {
        if (!pending_) return;
        // A port that fails here (the power gone) fails the next access as
        // well: the run learns of it there, or is ending already.
        try {
            link_.out(REG_FEATURES, bits_);
        } catch (...) {
        }
    }
    BankBitsBack(const BankBitsBack&) = delete;
    BankBitsBack& operator=(const BankBitsBack&) = delete;
    void now() {
        link_.out(REG_FEATURES, bits_);
        pending_ = false;
    }

private:
    link::Link& link_;
    uint8_t bits_;
    bool pending_ = true;
};

// Algorithm 0 with /U: the controller pushes the page into the chip itself.
Result autoPageWrite(link::Link& link, const FlashState& flash, ProgramResult& result, const Source& source,
                     uint32_t address) {
    const uint32_t length = flash.pageSize;
    const uint8_t h = bit16Code(address);
    // While the features register holds the page length, every byte access
    // goes to another bank: each way out puts the bank back, or the next
    // command (a reset, a retry) would land there.
    BankBitsBack bankBack(link, address);
    link.out(REG_FEATURES, static_cast<uint8_t>((length & 0xFF) - 1));
    addressLatch(link, h, address);
    if (!link::waitStatusBits(link, STATUS_BUSY, false, AUTO_PAGE_WAIT_MS)) return Result::Failed;
    link.out(REG_COMMAND, CMD_AUTO_PAGE_WRITE);
    if (!link::waitStatusBits(link, STATUS_DRQ, true, AUTO_PAGE_WAIT_MS)) {
        // The chip waits for its page since the 0xA0 cycle: no further byte
        // goes to it in this call, nor through a restart (a reset sequence
        // would be taken as loads into the page at 0x5555). The wait above
        // is far longer than its byte-load window, which ends the load with
        // nothing loaded.
        result.noAutoPage = true;
        return Result::Failed;
    }
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t byte = source.at(i);
        addToSum(result, byte);
        link.out(REG_DATA, byte);
    }
    link.io.delayMs(1);
    if (!link::waitStatusBits(link, STATUS_BUSY, false, AUTO_PAGE_WAIT_MS)) return Result::Failed;
    link.io.delayMs(10);
    // The features register still holds the page length: put the bank of the
    // page back, or the read-back below would look at another bank.
    bankBack.now();
    const uint32_t last = address + length - 1;
    addressLatch(link, h, last);
    link::waitStatus(link, link.readyStatus);
    const uint8_t expected = source.at(length - 1);
    for (int poll = 0; poll < AUTO_PAGE_POLLS; ++poll) {
        readStrobe(link, h);
        if (link.in(REG_DATA_BYTE) == expected) return Result::Done;
        link.io.delayMs(2);
    }
    return Result::Failed;
}

Result sataPageWrite(link::Link& link, const FlashState& flash, ProgramResult& result, const Source& source, uint32_t address, int& retries) {
    const uint32_t length = flash.pageSize;
    writePageBytes(link, result, source, address, length);
    link::waitStatus(link, link.readyStatus);
    if (!waitFlashReady(link, flash, address + length)) return Result::Failed;
    if (verifyFlashBlock(link, source.bytes(), address)) return Result::Done;
    return retryAfterFailedVerify(link, retries);
}

Result idePageWrite(link::Link& link, const FlashState& flash, ProgramResult& result, const Source& source, uint32_t address, int& retries) {
    const uint32_t length = flash.pageSize;
    const uint8_t h = bit16Code(address);
    writePageBytes(link, result, source, address, length);
    addressLatch(link, h, address + length - 1);
    link::waitStatus(link, link.readyStatus);
    readStrobe(link, h);
    uint8_t previous = link.in(REG_DATA_BYTE);
    link.io.delayMs(5);
    const uint8_t last = source.at(length - 1);
    for (int poll = 0; poll < DATA_POLLS; ++poll) {
        readStrobe(link, h);
        uint8_t current = link.in(REG_DATA_BYTE);
        if (current == previous && link.in(REG_DATA_BYTE) == last) {
            if (verifyFlashBlock(link, source.bytes(), address))
                return Result::Done;
            return retryAfterFailedVerify(link, retries);
        }
        previous = current;
    }
    if (retries >= PROGRAM_RETRIES) return Result::Failed;
    ++retries;
    return Result::Retry;
}

Result bytesWithPageVerify(link::Link& link, const FlashState& flash, ProgramResult& result,
                           const Source& source, uint32_t address, int& retries) {
    const uint32_t length = flash.pageSize;
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t byte = source.at(i);
        addToSum(result, byte);
        if (byte == 0xFF) continue;
        sendFlashCommand(link, flash, FLASH_PROGRAM);
        link.writeFlashByte(address + i, byte);
        if (!waitFlashReady(link, flash, 0)) return Result::Failed;
    }
    if (verifyFlashBlock(link, source.bytes(), address)) return Result::Done;
    return retryAfterFailedVerify(link, retries);
}

// Programs and checks byte by byte; the image position moves with the bytes.
Result bytesWithByteVerify(link::Link& link, const FlashState& flash, ProgramResult& result,
                           const Source& source, uint32_t address) {
    const uint32_t length = flash.pageSize;
    const bool complementAddress = flash.quirks.has(QUIRK_COMPLEMENT_ADDRESS);
    int failures = 0;
    for (uint32_t i = 0; i < length; ++i, ++address) {
        const uint8_t byte = source.at(i);
        while (byte != 0xFF) {
            sendFlashCommand(link, flash, FLASH_PROGRAM);
            link.writeFlashByte(address, byte);
            if (!waitFlashReady(link, flash, address)) return Result::Failed;
            if (complementAddress) {
                link.out(REG_ADDRESS_HIGH, static_cast<uint8_t>(~(address >> 8)));
                link.out(REG_ADDRESS_HIGH, static_cast<uint8_t>(address >> 8));
            }
            if (verifyFlashBlock(link, source.bytes().subspan(i, 1), address)) break;
            if (failures >= PROGRAM_RETRIES) return Result::Failed;
            ++failures;
            ++result.retries;
        }
        addToSum(result, byte);
    }
    return Result::Done;
}

// Serial flash: erase the sector, then per 2,048-byte block load the
// controller's buffer, program it in 256-byte steps and read it back.
Result serialPage(link::Link& link, const FlashState& flash, ProgramResult& result, const Source& source,
                  uint32_t address, int& retries) {
    const uint32_t length = flash.pageSize;
    link.out(REG_CONTROL, SERIAL_CODE_IDLE);
    if (flash.quirks.has(QUIRK_SERIAL_SETUP)) link.out(REG_CONTROL, SERIAL_CODE_SETUP);
    link.out(REG_FEATURES, static_cast<uint8_t>(address >> 16));
    link.out(REG_ADDRESS_HIGH, static_cast<uint8_t>(address >> 8));
    link.out(REG_ADDRESS_LOW, static_cast<uint8_t>(address));
    link.out(REG_CONTROL, SERIAL_CODE_ERASE);
    link::waitControlClear(link, SERIAL_CODE_ERASE);

    uint32_t offset = 0;
    uint32_t block = address;
    for (uint32_t done = 0; done < length; done += SERIAL_BLOCK) {
        link.out(REG_ADDRESS_HIGH, 0);
        link.out(REG_ADDRESS_LOW, 0);
        for (uint32_t j = 0; j < SERIAL_BLOCK; ++j) {
            uint8_t byte = source.at(offset + j);
            addToSum(result, byte);
            link.out(REG_DATA_BYTE, byte);
        }
        for (uint32_t step = block; step < block + SERIAL_BLOCK; step += SERIAL_STEP) {
            link.out(REG_FEATURES, static_cast<uint8_t>((step >> 16) | SERIAL_STEP_FLAGS));
            link.out(REG_ADDRESS_HIGH, static_cast<uint8_t>(step >> 8));
            link.out(REG_ADDRESS_LOW, static_cast<uint8_t>(step));
            link.out(REG_CONTROL, SERIAL_CODE_PROGRAM);
            link::waitControlClear(link, SERIAL_CODE_PROGRAM);
            link.io.delayMs(2);
        }
        link.out(REG_ADDRESS_HIGH, 0);
        link.out(REG_ADDRESS_LOW, 0);
        for (uint32_t j = 0; j < SERIAL_BLOCK; ++j) link.out(REG_DATA_BYTE, 0x00);
        link.out(REG_FEATURES, static_cast<uint8_t>((block >> 16) | SERIAL_STEP_FLAGS));
        link.out(REG_ADDRESS_HIGH, static_cast<uint8_t>(block >> 8));
        link.out(REG_ADDRESS_LOW, static_cast<uint8_t>(block));
        link.out(REG_CONTROL, SERIAL_CODE_READ);
        link::waitControlClear(link, SERIAL_CODE_READ);
        link.out(REG_ADDRESS_HIGH, 0);
        link.out(REG_ADDRESS_LOW, 0);
        for (uint32_t j = 0; j < SERIAL_BLOCK; ++j) {
            if (link.in(REG_DATA_BYTE) == source.at(offset + j)) continue;
            result.failedAt = block + j;
            if (retries >= PROGRAM_RETRIES) return Result::Failed;
            ++retries;
            ++result.retries;
            return Result::Retry;
        }
        block += SERIAL_BLOCK;
        offset += SERIAL_BLOCK;
    }
    link.io.delayMs(5);
    return Result::Done;
}

}  // namespace

ProgramResult programFlashBlock(link::Link& link, const FlashState& flash, const FlashOptions& options,
                                std::span<const uint8_t> page, uint32_t address) {
    ProgramResult result;
    const Source source(page, flash.pageSize);
    if (!source.valid()) return result;
    // Whole-block retries; never reset within the call.
    int retries = 0;
    for (;;) {
                beginAttempt(link, result, address);
        Result step = Result::Failed;
        switch (flash.writeAlgorithm) {
        case WRT_ATMEL:
            sendFlashCommand(link, flash, FLASH_PROGRAM);
            if (options.autoPageWrite)
                step = autoPageWrite(link, flash, result, source, address);
            else if (link.sataStyle != 0)
                step = sataPageWrite(link, flash, result, source, address, retries);
            else
                step = idePageWrite(link, flash, result, source, address, retries);
            break;
        case WRT_JEDEC:
            if (link.sataStyle != 0 || flash.quirks.has(QUIRK_PAGE_VERIFY))
                step = bytesWithPageVerify(link, flash, result, source, address, retries);
            else
                step = bytesWithByteVerify(link, flash, result, source, address);
            break;
        case WRT_SERIAL:
            step = serialPage(link, flash, result, source, address, retries);
            break;
        default:
            return result;
        }
        if (step != Result::Retry) {
            result.done = step == Result::Done;
            return result;
        }
    }
}

}  // namespace veldrune::flash

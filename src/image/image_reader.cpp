#include "image/image_reader.h"

#include <algorithm>
#include <string>

#include "base/error_code.h"

namespace veldrune::image {

namespace {

using base::ERR_FORMAT;
using base::fatalError;

constexpr uint8_t TYPE_DATA = 0x00;
constexpr uint8_t TYPE_END = 0x01;
constexpr uint8_t TYPE_BANK_END = 0x55;
constexpr uint8_t TYPE_SEGMENT_ADDRESS = 0x02;
constexpr uint8_t TYPE_START_SEGMENT = 0x03;
constexpr uint8_t TYPE_LINEAR_ADDRESS = 0x04;
constexpr uint8_t TYPE_START_LINEAR = 0x05;

// One character of a hex image; the byte 0xFF counts as the end of the file.
int nextHexChar(InputStream& input) {
    int c = input.getChar();
    if (c == InputStream::END || c == 0xFF) fatalError(ERR_FORMAT);
    return c & 0x7F;
}

uint8_t hexDigit(InputStream& input) {
    int c = nextHexChar(input);
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') c -= 'a' - 'A';
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    fatalError(ERR_FORMAT);
}

// Highest bank that an extended address may name: 16 MB, far beyond any
// drive's flash, so that a stray address cannot make up thousands of banks.
constexpr uint32_t MAX_ADDRESSED_BANK = 0xFF;

[[noreturn]] void refuseAddressRecords(const char* why) {
    fatalError(ERR_FORMAT, std::string("The hex image ") + why);
}

// The file's bank that the extended address records in force name.
uint32_t addressedBank(const HexImageState& hex) {
    const uint32_t base = hex.segmentBase + hex.linearBase;
    if ((base & 0xFFFF) != 0) refuseAddressRecords("names a segment that does not start a 64 KB bank.");
    const uint32_t bank = base >> 16;
    if (bank > MAX_ADDRESSED_BANK) refuseAddressRecords("names an address beyond 16 MB.");
    if (bank < hex.bank) refuseAddressRecords("goes back to an earlier 64 KB bank: its records must come in address order.");
    return bank;
}

// The two ways of marking banks, of which a file may take one.
void markBankRecords(HexImageState& hex, bool addressRecords) {
    if (addressRecords ? hex.bankEndRecords : hex.addressRecords)
        refuseAddressRecords("mixes bank-end records (55) with extended address records (02, 04); use one or the other.");
    (addressRecords ? hex.addressRecords : hex.bankEndRecords) = true;
}

void storeData(std::span<uint8_t, BANK_SIZE> bank, uint16_t address, const uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        bank[address] = data[i];
        ++address;  // wraps from 0xFFFF to 0x0000
    }
}

// Moves on to the ':' of the next record. Between records only blanks and
// line ends may stand: other text is a record that lost its ':' (or no hex
// image at all), and skipping it would leave a hole of erased bytes.
void nextRecord(InputStream& input, HexImageState& hex) {
    for (;;) {
        const int c = nextHexChar(input);
        if (c == ':') return;
        if (c == '\n') {
            ++hex.line;
            continue;
        }
        if (c == '\r' || c == ' ' || c == '\t') continue;
        fatalError(ERR_FORMAT, "line " + std::to_string(hex.line) + " of the hex image is no record: it does not start with ':'");
    }
}

BankLoad loadHexBank(InputStream& input, std::span<uint8_t, BANK_SIZE> slots, HexImageState& hex, bool first) {
    std::fill(slots.begin(), slots.end(), uint8_t{0xFF});
    if (first) {
        hex = HexImageState{};
    } else {
        ++hex.bank;
    }
    if (hex.pending) {
        // A bank that no record names reads as erased flash.
        if (hex.bank < hex.pendingBank) return LOAD_MORE;
        storeData(slots, hex.pendingAddress, hex.pendingData.data(), hex.pendingData.size());
        hex.pending = false;
    }

    for (;;) {
        uint8_t checksum = 0;
        nextRecord(input, hex);
        const uint8_t count = readHexByte(input, checksum);
        const uint8_t high = readHexByte(input, checksum);
        const uint8_t low = readHexByte(input, checksum);
        const uint8_t type = readHexByte(input, checksum);
        const uint16_t address = static_cast<uint16_t>(high << 8 | low);

        switch (type) {
        case TYPE_DATA: {
            uint8_t data[255];
            for (unsigned i = 0; i < count; ++i) data[i] = readHexByte(input, checksum);
            readHexByte(input, checksum);
            const uint32_t target = hex.addressRecords ? addressedBank(hex) : hex.bank;
            if (target == hex.bank) {
                // Stored before the checksum is judged, as the records before it.
                storeData(slots, address, data, count);
                if (checksum != 0) return LOAD_MALFORMED;
                break;
            }
            if (checksum != 0) return LOAD_MALFORMED;
            // The first data of a later bank: this bank ends here.
            hex.pending = true;
            hex.pendingBank = target;
            hex.pendingAddress = address;
            hex.pendingData.assign(data, data + count);
            return LOAD_MORE;
        }
        case TYPE_END:
        case TYPE_BANK_END:
            readHexByte(input, checksum);
            if (count != 0 || checksum != 0) return LOAD_MALFORMED;
            if (type == TYPE_END) return LOAD_LAST;
            markBankRecords(hex, false);
            return LOAD_MORE;
        case TYPE_SEGMENT_ADDRESS:
        case TYPE_LINEAR_ADDRESS: {
            if (count != 2) return LOAD_MALFORMED;
            const uint8_t upper = readHexByte(input, checksum);
            const uint8_t lower = readHexByte(input, checksum);
            readHexByte(input, checksum);
            if (checksum != 0) return LOAD_MALFORMED;
            markBankRecords(hex, true);
            const uint32_t value = static_cast<uint32_t>(upper << 8 | lower);
            if (type == TYPE_SEGMENT_ADDRESS)
                hex.segmentBase = value << 4;
            else
                hex.linearBase = value << 16;
            break;
        }
        case TYPE_START_SEGMENT:
        case TYPE_START_LINEAR:
            // Where a program would start: nothing for the flash.
            if (count != 4) return LOAD_MALFORMED;
            for (int i = 0; i < 5; ++i) readHexByte(input, checksum);
            if (checksum != 0) return LOAD_MALFORMED;
            break;
        default:
            return LOAD_MALFORMED;
        }
    }
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Whether the stream goes on with a whole hex record: ":", pairs of hex
// digits for the count, address, type, count data bytes and the checksum,
// a zero byte sum, and a line end. A binary image may start with 0x3A too;
// only a line like this marks a hex image given as binary.
bool startsWithHexRecord(InputStream& input) {
    constexpr size_t LONGEST = 1 + 2 * (5 + 255) + 2;
    std::string line;
    if (!input.readLine(line, LONGEST) || line.size() < 2 || line[0] != ':' || line.back() != '\n') return false;
    line.pop_back();
    if (line.back() == '\r') line.pop_back();
    if (line.size() % 2 == 0 || line.size() < 11) return false;
    uint8_t sum = 0;
    for (size_t i = 1; i < line.size(); i += 2) {
        const int high = hexDigitValue(line[i]);
        const int low = hexDigitValue(line[i + 1]);
        if (high < 0 || low < 0) return false;
        sum = static_cast<uint8_t>(sum + (high << 4 | low));
    }
    const size_t count = static_cast<size_t>(hexDigitValue(line[1]) << 4 | hexDigitValue(line[2]));
    return line.size() == 11 + 2 * count && sum == 0;
}

BankLoad loadBinaryBank(InputStream& input, std::span<uint8_t, BANK_SIZE> bank, BinaryImageState& state,
                   const ReaderSettings& settings, bool first) {
    // A file that starts here is measured, whatever the file before it was:
    // a size kept from a longer file would make up banks this one does not have.
    const bool newFile = settings.perBankFiles || first;
    if (newFile || state.fileSize <= static_cast<int32_t>(BANK_SIZE)) {
        if (startsWithHexRecord(input)) fatalError(ERR_FORMAT);
        if (!input.seekEnd()) return LOAD_UNREADABLE;
        const int64_t size = input.tell();
        if (size < 0) return LOAD_UNREADABLE;
        state.fileSize = static_cast<int32_t>(std::min<int64_t>(size, MAX_BINARY_IMAGE_SIZE));
        if (state.fileSize == 0) return LOAD_UNREADABLE;
    }
    if (newFile) state.filePosition = 0;
    if (!input.seek(state.filePosition)) return LOAD_UNREADABLE;

    std::fill(bank.begin(), bank.end(), uint8_t{0xFF});
    const size_t got = input.read(bank.data(), BANK_SIZE);
    if (got < BANK_SIZE && (input.failed() || !input.atEnd())) return LOAD_UNREADABLE;

    // Positions stay multiples of 64 KB no greater than MAX_BINARY_IMAGE_SIZE,
    // so the sum below cannot leave the signed 32-bit range.
    const int64_t next = static_cast<int64_t>(state.filePosition) + BANK_SIZE;
    state.filePosition = static_cast<int32_t>(std::min<int64_t>(next, MAX_BINARY_IMAGE_SIZE));

    // A per-bank file stands for one bank; reporting a further bank would
    // only load the same first bank again, since its position goes back to 0.
    if (settings.perBankFiles) return LOAD_LAST;
    if (next >= state.fileSize) return LOAD_LAST;
    if (next < static_cast<int64_t>(settings.flashSize)) return LOAD_MORE;
    return settings.dramUpdate ? LOAD_MORE : LOAD_LAST;
}

}  // namespace

uint8_t readHexByte(InputStream& input, uint8_t& checksum) {
    const uint8_t highDigit = hexDigit(input);
    const uint8_t value = static_cast<uint8_t>(highDigit << 4 | hexDigit(input));
    checksum = static_cast<uint8_t>(checksum + value);
    return value;
}

BankLoad loadImageBank(InputStream& input, std::span<uint8_t, BANK_SIZE> bank, ImageReaderState& state,
                       const ReaderSettings& settings, bool first) {
    if (settings.hexImages) return loadHexBank(input, bank, state.hex, first);
    return loadBinaryBank(input, bank, state.binary, settings, first);
}

}  // namespace veldrune::image

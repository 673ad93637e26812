#include "image/image_reader.h"

#include <algorithm>
#include <string>

#include <optional>

namespace veldrune::image {

namespace {

using base::Result;
using base::Status;

constexpr uint8_t TYPE_DATA = 0x00;
constexpr uint8_t TYPE_END = 0x01;
constexpr uint8_t TYPE_BANK_END = 0x55;
constexpr uint8_t TYPE_SEGMENT_ADDRESS = 0x02;
constexpr uint8_t TYPE_START_SEGMENT = 0x03;
constexpr uint8_t TYPE_LINEAR_ADDRESS = 0x04;
constexpr uint8_t TYPE_START_LINEAR = 0x05;

// A character that cannot stand where it stands, or the end of the file
// inside a record: the reader cannot read on.
Status brokenRecord() { return Status::malformed(""); }

// One character of a hex image; the byte 0xFF counts as the end of the file.
std::optional<int> nextHexChar(InputStream& input) {
    int c = input.getChar();
    if (c == InputStream::END || c == 0xFF) return std::nullopt;
    return c & 0x7F;
}

std::optional<uint8_t> hexDigit(InputStream& input) {
    std::optional<int> read = nextHexChar(input);
    if (!read) return std::nullopt;
    int c = *read;
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') c -= 'a' - 'A';
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// The bytes of one record, read on until the first one that cannot be read.
class RecordBytes {
public:
    explicit RecordBytes(InputStream& input) : input_(input) {}
    uint8_t next() {
        if (broken_) return 0;
        std::optional<uint8_t> byte = readHexByte(input_, checksum_);
        broken_ = !byte;
        return byte.value_or(0);
    }
    bool broken() const { return broken_; }
    uint8_t checksum() const { return checksum_; }

private:
    InputStream& input_;
    uint8_t checksum_ = 0;
    bool broken_ = false;
};

// Highest bank that an extended address may name: 16 MB, far beyond any
// drive's flash, so that a stray address cannot make up thousands of banks.
constexpr uint32_t MAX_ADDRESSED_BANK = 0xFF;

Status refuseAddressRecords(const char* why) { return Status::malformed(std::string("The hex image ") + why); }

// The file's bank that the extended address records in force name.
Result<uint32_t> addressedBank(const HexImageState& hex) {
    const uint32_t base = hex.segmentBase + hex.linearBase;
    if ((base & 0xFFFF) != 0) return refuseAddressRecords("names a segment that does not start a 64 KB bank.");
    const uint32_t bank = base >> 16;
    if (bank > MAX_ADDRESSED_BANK) return refuseAddressRecords("names an address beyond 16 MB.");
    if (bank < hex.bank)
        return refuseAddressRecords("goes back to an earlier 64 KB bank: its records must come in address order.");
    return bank;
}

// The two ways of marking banks, of which a file may take one.
Status markBankRecords(HexImageState& hex, bool addressRecords) {
    if (addressRecords ? hex.bankEndRecords : hex.addressRecords)
        return refuseAddressRecords(
            "mixes bank-end records (55) with extended address records (02, 04); use one or the other.");
    (addressRecords ? hex.addressRecords : hex.bankEndRecords) = true;
    return Status::ok();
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
Status nextRecord(InputStream& input, HexImageState& hex) {
    for (;;) {
        const std::optional<int> c = nextHexChar(input);
        if (!c) return brokenRecord();
        if (*c == ':') return Status::ok();
        if (*c == '\n') {
            ++hex.line;
            continue;
        }
        if (*c == '\r' || *c == ' ' || *c == '\t') continue;
        return Status::malformed("line " + std::to_string(hex.line) +
                                 " of the hex image is no record: it does not start with ':'");
    }
}

// A whole record with a wrong count, type or checksum.
Status wrongRecord() { return Status::malformed(""); }

Result<BankLoad> loadHexBank(InputStream& input, std::span<uint8_t, BANK_SIZE> slots, HexImageState& hex, bool first) {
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
        if (Status found = nextRecord(input, hex); !found) return found;
        RecordBytes record(input);
        const uint8_t count = record.next();
        const uint8_t high = record.next();
        const uint8_t low = record.next();
        const uint8_t type = record.next();
        if (record.broken()) return brokenRecord();
        const uint16_t address = static_cast<uint16_t>(high << 8 | low);

        switch (type) {
        case TYPE_DATA: {
            uint8_t data[255];
            for (unsigned i = 0; i < count; ++i) data[i] = record.next();
            record.next();
            if (record.broken()) return brokenRecord();
            uint32_t target = hex.bank;
            if (hex.addressRecords) {
                const Result<uint32_t> addressed = addressedBank(hex);
                if (!addressed) return addressed.status();
                target = *addressed;
            }
            if (target == hex.bank) {
                // Stored before the checksum is judged, as the records before it.
                storeData(slots, address, data, count);
                if (record.checksum() != 0) return wrongRecord();
                break;
            }
            if (record.checksum() != 0) return wrongRecord();
            // The first data of a later bank: this bank ends here.
            hex.pending = true;
            hex.pendingBank = target;
            hex.pendingAddress = address;
            hex.pendingData.assign(data, data + count);
            return LOAD_MORE;
        }
        case TYPE_END:
        case TYPE_BANK_END: {
            record.next();
            if (record.broken()) return brokenRecord();
            if (count != 0 || record.checksum() != 0) return wrongRecord();
            if (type == TYPE_END) return LOAD_LAST;
            if (Status marked = markBankRecords(hex, false); !marked) return marked;
            return LOAD_MORE;
        }
        case TYPE_SEGMENT_ADDRESS:
        case TYPE_LINEAR_ADDRESS: {
            if (count != 2) return wrongRecord();
            const uint8_t upper = record.next();
            const uint8_t lower = record.next();
            record.next();
            if (record.broken()) return brokenRecord();
            if (record.checksum() != 0) return wrongRecord();
            if (Status marked = markBankRecords(hex, true); !marked) return marked;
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
            if (count != 4) return wrongRecord();
            for (int i = 0; i < 5; ++i) record.next();
            if (record.broken()) return brokenRecord();
            if (record.checksum() != 0) return wrongRecord();
            break;
        default:
            return wrongRecord();
        }
    }
}

// A binary file empty or unreadable.
Status unreadable() { return Status::cannotRead(""); }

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

Result<BankLoad> loadBinaryBank(InputStream& input, std::span<uint8_t, BANK_SIZE> bank, BinaryImageState& state,
                   const ReaderSettings& settings, bool first) {
    // A file that starts here is measured, whatever the file before it was:
    // a size kept from a longer file would make up banks this one does not have.
    const bool newFile = settings.perBankFiles || first;
    if (newFile || state.fileSize <= static_cast<int32_t>(BANK_SIZE)) {
        if (startsWithHexRecord(input)) return Status::malformed("");
        if (!input.seekEnd()) return unreadable();
        const int64_t size = input.tell();
        if (size < 0) return unreadable();
        state.fileSize = static_cast<int32_t>(std::min<int64_t>(size, MAX_BINARY_IMAGE_SIZE));
        if (state.fileSize == 0) return unreadable();
    }
    if (newFile) state.filePosition = 0;
    if (!input.seek(state.filePosition)) return unreadable();

    std::fill(bank.begin(), bank.end(), uint8_t{0xFF});
    const size_t got = input.read(bank.data(), BANK_SIZE);
    if (got < BANK_SIZE && (input.failed() || !input.atEnd())) return unreadable();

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

std::optional<uint8_t> readHexByte(InputStream& input, uint8_t& checksum) {
    const std::optional<uint8_t> highDigit = hexDigit(input);
    if (!highDigit) return std::nullopt;
    const std::optional<uint8_t> lowDigit = hexDigit(input);
    if (!lowDigit) return std::nullopt;
    const uint8_t value = static_cast<uint8_t>(*highDigit << 4 | *lowDigit);
    checksum = static_cast<uint8_t>(checksum + value);
    return value;
}

Result<BankLoad> loadImageBank(InputStream& input, std::span<uint8_t, BANK_SIZE> bank, ImageReaderState& state,
                               const ReaderSettings& settings, bool first) {
    if (settings.hexImages) return loadHexBank(input, bank, state.hex, first);
    return loadBinaryBank(input, bank, state.binary, settings, first);
}

}  // namespace veldrune::image

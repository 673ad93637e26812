// The image reader: fills a 64 KB bank from the input image stream, one bank at a time.
#pragma once

#include <cstdint>
#include <vector>

#include <span>

#include "image/image.h"
#include "image/file_streams.h"

namespace veldrune::image {

// Private state of the binary reader; lives for the whole run.
struct BinaryImageState {
    int32_t fileSize = 0;
    int32_t filePosition = 0;
};

// Where the hex reader stands in the open file, between its calls. A file
// takes one of two ways to mark its banks: bank-end records (type 55, the
// drive's own format) or the extended address records of standard Intel-HEX
// (02 segment, 04 linear: bank = address / 64 KB), never both.
struct HexImageState {
    uint32_t bank = 0;            // bank of the file that the current call loads
    uint32_t line = 1;            // line of the file that the reader is on
    uint32_t segmentBase = 0;     // from the last 02 record: segment x 16
    uint32_t linearBase = 0;      // from the last 04 record: upper 16 bits << 16
    bool addressRecords = false;  // the file has 02 or 04 records
    bool bankEndRecords = false;  // the file has 55 records
    // A data record that belongs to a later bank, read before the bank ended.
    bool pending = false;
    uint32_t pendingBank = 0;
    uint16_t pendingAddress = 0;
    std::vector<uint8_t> pendingData;
};

// The reader's state for the whole run.
struct ImageReaderState {
    BinaryImageState binary;
    HexImageState hex;
};

struct ReaderSettings {
    bool hexImages = true;
    bool perBankFiles = false;
    bool dramUpdate = false;   // the command is the host-to-DRAM update
    uint32_t flashSize = 0;
};

// Largest binary image size that the reader keeps: the last multiple of 64 KB
// that a signed 32-bit position can hold. A larger file is taken as this long,
// so its banks beyond the first 32,767 are not read.
constexpr int32_t MAX_BINARY_IMAGE_SIZE = 0x7FFF0000;

// What a load of one bank gave.
enum BankLoad : int8_t {
    LOAD_LAST = 1,         // the bank is loaded; it is the last of the file
    LOAD_MORE = 2,         // the bank is loaded; another bank follows
    LOAD_MALFORMED = -1,   // a whole hex record with a wrong count, type or checksum
    LOAD_UNREADABLE = -2,  // a binary file empty or unreadable
};

// Loads the next bank into bank (bytes that the image does not give read
// 0xFF). Where the reader cannot read on (a character that is no hex digit,
// text between records that is neither blank nor a line end, with its line
// number, the end of the file inside a record, a
// binary image that is a hex one, the address-record faults below) it ends
// the run itself with ERR_FORMAT and the reason.
// A hex file may give its banks by extended address records (02, 04) instead
// of bank-end records: each bank then ends where the data of a later one
// starts, banks that no record names come as erased banks, and start-address
// records (03, 05) are read and ignored. A file that mixes the two ways, goes
// back to an earlier bank, names a segment that does not start a bank or an
// address beyond 16 MB ends the run with ERR_FORMAT and a line that says why.
// With perBankFiles a binary file gives exactly one bank (result 1): bytes past
// its first 64 KB lie outside the bank the file stands for and are not read.
// first (or perBankFiles) marks a newly opened file: a binary one is measured
// and checked for the hex mark anew, whatever the files before it were; a hex
// one starts at its bank 0 with no address record seen.
BankLoad loadImageBank(InputStream& input, std::span<uint8_t, BANK_SIZE> bank, ImageReaderState& state,
                       const ReaderSettings& settings, bool first);

// Reads two hex digits of a record (either case; bit 7 of a character is
// ignored), returns the byte and adds it to checksum. End of file, the byte 0xFF
// or a character that is not a hex digit calls fatalError with ERR_FORMAT.
uint8_t readHexByte(InputStream& input, uint8_t& checksum);

}  // namespace veldrune::image

// The image reader: fills BankBuffers from the input image stream one bank at a time.
#pragma once

#include <cstdint>

#include "image/bank_buffers.h"
#include "image/file_streams.h"

namespace veldrune::image {

// Private state of the binary reader; lives for the whole run.
struct BinaryImageState {
    int32_t fileSize = 0;
    int32_t filePosition = 0;
};

struct ReaderSettings {
    bool hexImages = true;
    bool perBankFiles = false;
    bool dramUpdate = false;   // the command is the host-to-DRAM update
    uint32_t flashSize = 0;
};

// Loads the next bank into slots 0 and 1. Returns 1 (last bank of the file),
// 2 (another bank follows), -1 (hex record malformed), -2 (binary file empty or
// unreadable). Calls fatalError with ERR_FORMAT or ERR_MEMORY where the format says so.
int loadImageBank(InputStream& input, BankBuffers& bank, BinaryImageState& state,
                  const ReaderSettings& settings, bool first);

}  // namespace veldrune::image

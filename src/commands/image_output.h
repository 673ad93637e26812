// The records that R and UR write between and after the banks of an image.
#pragma once

#include <string_view>

#include "base/error_code.h"
#include "commands/run.h"

namespace veldrune::commands {

// Writes one record (the bank-end or the end record); a record that the file
// did not take whole ends the run (ERR_WRITE_OUTPUT).
inline void writeRecord(Run& run, const char* record) {
    const std::string_view text(record);
    if (run.output.writeText(text) != text.size()) base::fatalError(base::ERR_WRITE_OUTPUT);
}

}  // namespace veldrune::commands

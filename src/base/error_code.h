// The sixteen unrecoverable failures of a run and the one way out of it.
//
// How a failure travels, in every layer:
//   - A function that can fail says so in what it returns: bool, a named
//     result (an enum, never a bare number, such as packet::PacketFailure), a
//     base::Status or base::Result (base/status.h). Below the commands (link,
//     flash, image, the packet transports, discovery) nothing chooses an
//     error code or ends the run, except the two exits that cut through every
//     layer: Esc in a wait (ERR_USER_BREAK) and the simulated power cut
//     (platform::PowerLost). The simulated machine's faults in its own
//     files (when they are read or saved) are the simulator's, not a
//     command's: its factories and save() return them as a base::Status.
//   - The commands turn a failure into the end of the run: fatalError(code)
//     for the sixteen codes, RunExit(status) for a refusal with a status of
//     base/exit_status.h. Both throw.
//   - Only the app layer catches them: it does the closing steps of a failed run
//     in their order and returns the status (255 - code for a fatal error).
//   - What a run must undo on every way out (interrupts off with the USB
//     controllers looked up, the drive in the debug mode) is a scope guard.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace veldrune::base {

enum ErrorCode : uint8_t {
    ERR_PORT_REBOOT = 0,
    ERR_PORT_CHECK = 1,
    ERR_OPEN_OUTPUT = 2,
    ERR_OPEN_INPUT = 3,
    ERR_WRITE_OUTPUT = 4,
    ERR_READ_INPUT = 5,
    ERR_FORMAT = 6,
    ERR_READ_FLASH = 7,
    ERR_WRITE_FLASH = 8,
    ERR_ERASE_FLASH = 9,
    ERR_VERIFY = 10,
    ERR_MEMORY = 11,
    ERR_IDENTIFY = 12,
    ERR_ADDRESS = 13,
    ERR_TYPE_FILE = 14,
    ERR_USER_BREAK = 15,
};

// The fixed message of a code.
inline const char* errorMessage(ErrorCode code) {
    static const char* const messages[16] = {
        "fail to initial IDE port, please reboot PC!",
        "fail to initial IDE port, check the IDE port!",
        "fail to open output file!",
        "fail to open input file!",
        "fail to write output file!",
        "fail to read input file!",
        "input file format mismatched!",
        "fail to read flash!",
        "fail to write flash!",
        "fail to erase flash!",
        "verify flash failed!",
        "fail to allocate memory!",
        "fail to identify the flash type!",
        "flash size is smaller then the selected address!",
        "file veldrune.typ is not exist!",
        "user break",
    };
    return code < 16 ? messages[code] : "unknown error";
}

struct FatalError : std::exception {
    explicit FatalError(ErrorCode c, std::string d = {}) : code(c), detail(std::move(d)) {}
    const char* what() const noexcept override { return errorMessage(code); }
    ErrorCode code;
    // What exactly went wrong, printed on a line of its own before the error
    // line; empty when the fixed message says all.
    std::string detail;
};

// Ends the run: throws FatalError for the app layer to catch.
[[noreturn]] inline void fatalError(ErrorCode code) { throw FatalError(code); }
[[noreturn]] inline void fatalError(ErrorCode code, std::string detail) { throw FatalError(code, std::move(detail)); }

// Ends the run with a status that is not a fatal error (the drive menu's 1 and 2):
// the app layer releases the buffers and returns the status.
struct RunExit : std::exception {
    // release: the drive is in the debug mode and is released on the way out.
    explicit RunExit(int s, bool release = false) : status(s), releaseDrive(release) {}
    const char* what() const noexcept override { return "run exit"; }
    int status;
    bool releaseDrive;
};

}  // namespace veldrune::base

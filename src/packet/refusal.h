// What the sender of a packet does after the drive refused it (CHECK
// CONDITION, with its sense data read), the same for every transport.
//
// The DRAM write: only a refusal that proves the drive kept its DRAM (an
// illegal request: the packet was not taken) sends the same packet again.
// Anything else (a unit attention after a reset, a write error, an absent or
// unreadable sense, a not-ready drive that may just have come out of a reset
// whose unit attention the kernel took) may have cost the banks sent before:
// the upload starts again from its first bank. The copy into the flash is sent
// again only after an answer that proves it did not run (not ready, illegal
// request); a unit attention proves that too, but the DRAM went with the reset,
// so the upload starts again first. After any other answer the flash may be
// half written and the copy is never repeated. A recovered error (sense key 1)
// is a command that completed.
#pragma once

#include <cstdint>

#include "packet/packet.h"
#include "packet/packet_transport.h"
#include "platform/platform.h"

namespace veldrune::packet {

// Key, additional sense code and qualifier, from fixed-format (70h, 71h) or
// descriptor-format (72h, 73h) sense data; valid is false for anything else
// (no sense data at all reads as zeros).
struct Sense {
    bool valid = false;
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
};

Sense readSense(const SenseWords& words);

enum class AfterRefusal {
    Resend,      // the same packet may go again
    Completed,   // a recovered error: the command completed
    DramLost,    // what the DRAM held may be lost: the upload starts again
    CopyNotRun,  // the copy provably did not run and may go again
    Unknown,     // the copy may have begun: never sent again
};

// dataMoved: the packet's data phase (if it has one) moved all its data.
AfterRefusal afterRefusal(const Packet& packet, const SenseWords& sense, bool dataMoved);

// What the transport does next after a refusal on its attempt-th try.
enum class NextStep { SendAgain, Succeeded, Failed };

// Applies afterRefusal: sets failure for the caller, says when the packet was
// refused too often, and fails with CopyUnknown (commitEndedUnknown) when the
// copy may have begun.
NextStep stepAfterRefusal(platform::Platform& io, const Packet& packet, const SenseWords& sense, bool dataMoved,
                          int attempt, PacketFailure& failure);

// The commit did not come to a known end: says so. Returns CopyUnknown, the
// failure the transport reports.
PacketFailure commitEndedUnknown(platform::Platform& io);

// A break (Esc, a break signal) while the drive copies its DRAM into its
// flash: said once, and the wait goes on.
void commitCannotBeStopped(platform::Platform& io, bool& shown);

// The drive copies its DRAM into its flash: the wait runs to the drive's end,
// whatever the keys do (the end of the input does not end it either), and the
// process is not stopped by job control meanwhile.
class CommitWait {
public:
    explicit CommitWait(platform::Platform& io) : io_(io) { io_.waitRunsToEnd(true); }
    ~CommitWait() { io_.waitRunsToEnd(false); }
    CommitWait(const CommitWait&) = delete;
    CommitWait& operator=(const CommitWait&) = delete;

private:
    platform::Platform& io_;
};

}  // namespace veldrune::packet

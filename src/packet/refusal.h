// What the sender of a packet does after the drive refused it (CHECK
// CONDITION, with its sense data read), the same for every transport.
//
// A unit attention (sense key 6) tells that the drive was reset: its DRAM may
// have lost what was uploaded, so a DRAM write or the commit is not simply
// sent again; the upload starts over. The commit is sent again only after an
// answer that proves it did not run (not ready, illegal request); after any
// other answer the flash may be half written and it is never repeated.
#pragma once

#include "packet/packet.h"
#include "packet/packet_transport.h"
#include "platform/platform.h"

namespace veldrune::packet {

enum class AfterRefusal {
    Resend,      // the same packet may go again
    DriveReset,  // the drive was reset: the DRAM contents are gone
    Unknown,     // the commit may have begun: never sent again
};

AfterRefusal afterRefusal(const Packet& packet, const SenseWords& sense);

// The commit did not come to a known end: says so and ends the run
// (ERR_WRITE_FLASH).
[[noreturn]] void commitEndedUnknown(platform::Platform& io);

// A break (Esc, a break signal) while the drive copies its DRAM into its
// flash: said once, and the wait goes on.
void commitCannotBeStopped(platform::Platform& io, bool& shown);

// The drive copies its DRAM into its flash: the wait runs to the drive's end,
// whatever the keys do (the end of the input does not end it either).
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

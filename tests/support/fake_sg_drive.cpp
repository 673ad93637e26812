/*
 * Plays a SCSI generic drive in memory, so that code written against the SgDevice interface can
 * run without hardware. An opener hands out devices that pass each sgIo call to the one
 * FakeSgDrive behind them, so memory, counters and the request log carry over from one open to the
 * next. Each request is logged, answered by the test's override or else by answer(), and the reply
 * is then copied into the caller's header.
 */
#include "support/fake_sg_drive.h"

#include <algorithm>
#include <cstring>

namespace veldrune::testing {

namespace {

// Holds only a reference, so the FakeSgDrive must outlive every device its opener gave out.
class ForwardingDevice : public platform::SgDevice {
public:
    explicit ForwardingDevice(FakeSgDrive& drive) : drive_(drive) {}
    int sgIo(sg_io_hdr_t& request, const std::function<void()>& eachSecond) override {
        return drive_.sgIo(request, eachSecond);
    }

private:
    FakeSgDrive& drive_;
};

// Big-endian: the bytes 01 F0 00 give 0x1F000.
uint32_t field24(const std::vector<uint8_t>& cdb, size_t at) {
    return static_cast<uint32_t>(cdb[at] << 16 | cdb[at + 1] << 8 | cdb[at + 2]);
}

}  // namespace

FakeSgDrive::FakeSgDrive() : dram(MEMORY_SIZE, 0x00), flash(MEMORY_SIZE, 0xFF) {}

FakeSgDrive::Reply FakeSgDrive::invalidOpcode() { return checkCondition(fixedSense(0x05, 0x20, 0x00)); }

FakeSgDrive::Reply FakeSgDrive::checkCondition(std::vector<uint8_t> sense) {
    Reply reply;
    reply.status = 0x02;
    // The driver byte announces sense data only when there is some.
    reply.driver = sense.empty() ? 0x00 : 0x08;
    reply.sense = std::move(sense);
    return reply;
}

// Fixed-format sense of 18 bytes: 0x0A counts those after byte 7, and asc lies at index 12, which
// answer() patches.
std::vector<uint8_t> FakeSgDrive::fixedSense(uint8_t key, uint8_t asc, uint8_t ascq) {
    return {0x70, 0x00, key, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, asc, ascq, 0x00, 0x00, 0x00, 0x00};
}

// Leaves the second half of the flash as it was, like a copy that stopped midway.
void FakeSgDrive::copyHalf() {
    ++copies;
    std::copy_n(dram.begin(), dram.size() / 2, flash.begin());
}

platform::SgOpener FakeSgDrive::opener(const std::string& path, int openError) {
    return [this, path, openError](const std::string& asked) -> platform::SgOpenResult {
        // Failed opens count too.
        ++opens;
        if (asked != path) return {nullptr, ENOENT};
        if (openError != 0) return {nullptr, openError};
        return {std::make_unique<ForwardingDevice>(*this), 0};
    };
}

// A negative mode matches any; otherwise a one-byte command never matches.
size_t FakeSgDrive::countOf(uint8_t opcode, int mode) const {
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(), [&](const Request& r) {
        return r.cdb[0] == opcode && (mode < 0 || (r.cdb.size() > 1 && r.cdb[1] == mode));
    }));
}

int FakeSgDrive::sgIo(sg_io_hdr_t& request, const std::function<void()>& eachSecond) {
    Request r;
    r.cdb.assign(request.cmdp, request.cmdp + request.cmd_len);
    r.direction = request.dxfer_direction;
    r.length = request.dxfer_len;
    r.timeoutMs = request.timeout;
    requests.push_back(r);

    auto* data = static_cast<uint8_t*>(request.dxferp);
    Reply reply;
    // The log already holds this request, so size() - 1 is its own index. When the override
    // declines, answer() replaces whatever it put in the reply.
    if (!override || !override(r, requests.size() - 1, reply)) reply = answer(r, data);
    for (int s = 0; s < reply.seconds; ++s) eachSecond();
    // On an error the header's result fields stay untouched, though the seconds have already been
    // reported.
    if (reply.error != 0) return reply.error;

    request.status = reply.status;
    request.masked_status = static_cast<uint8_t>(reply.status >> 1);
    request.host_status = reply.host;
    request.driver_status = reply.driver;
    request.resid = reply.resid;
    const size_t senseBytes = std::min<size_t>(reply.sense.size(), request.mx_sb_len);
    std::copy_n(reply.sense.begin(), senseBytes, request.sbp);
    request.sb_len_wr = static_cast<uint8_t>(senseBytes);
    return 0;
}

FakeSgDrive::Reply FakeSgDrive::answer(const Request& r, uint8_t* data) {
    Reply reply;
    const uint8_t opcode = r.cdb[0];
    if (opcode == 0x12 && r.direction == SG_DXFER_FROM_DEV) {
        std::vector<uint8_t> inquiry(36, 0x20);
        inquiry[0] = deviceType;
        inquiry[1] = 0x80;
        // Additional length: 36 bytes less the first 5.
        inquiry[4] = 31;
        std::copy_n(identity.begin(), std::min<size_t>(identity.size(), 28), inquiry.begin() + 8);
        const size_t n = std::min<size_t>(r.length, inquiry.size());
        std::copy_n(inquiry.begin(), n, data);
        // A request for 96 bytes gets 36 and a residue of 60.
        reply.resid = static_cast<int>(r.length - n);
        return reply;
    }
    if (opcode != 0x3B || standardDrive) return invalidOpcode();

    const uint8_t mode = r.cdb[1];
    const uint32_t address = field24(r.cdb, 3);
    const uint32_t length = field24(r.cdb, 6);
    const bool fits = uint64_t{address} + length <= MEMORY_SIZE;
    // The copy runs by the command's length, so it must equal the transfer length or the caller's
    // buffer would be overrun.
    if (mode == 0x06 && r.direction == SG_DXFER_TO_DEV && fits && length == r.length) {
        std::copy_n(data, length, dram.begin() + address);
    } else if (mode == 0x02 && r.direction == SG_DXFER_FROM_DEV && fits && length == r.length) {
        std::copy_n(flash.begin() + address, length, data);
    } else if (mode == 0x07 && r.direction == SG_DXFER_NONE) {
        ++copies;
        flash = dram;
        reply.seconds = 2;
    } else {
        // ILLEGAL REQUEST, INVALID FIELD IN CDB
        reply = invalidOpcode();
        reply.sense[12] = 0x24;
    }
    return reply;
}

}  // namespace veldrune::testing

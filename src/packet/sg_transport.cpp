/*
 * Sends packets to a drive through the Linux SG_IO interface and sorts every answer into one
 * outcome. Each command takes the same path: a request header is built, the device call runs with
 * a callback that shows progress and reads keys, and errno, host, driver and SCSI status are then
 * reduced to a result. Sense bytes delivered with an answer and the Esc flag are kept in the
 * object between these steps and cleared when the next command starts, so both must be used before
 * another is sent. A refused packet goes through the shared refusal rules, which alone can cause a
 * second try.
 */
#include "packet/sg_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/error_code.h"
#include "packet/refusal.h"
#include "platform/console.h"

namespace veldrune::packet {

namespace {

// Host and driver codes of the SG_IO answer (the kernel's DID_* and DRIVER_*).
constexpr uint16_t HOST_NO_CONNECT = 0x01;
constexpr uint16_t HOST_TIME_OUT = 0x03;
constexpr uint16_t HOST_BAD_TARGET = 0x04;
// Only the low four bits of the driver status carry the code; the bits above are dropped before
// comparing.
constexpr uint16_t DRIVER_CODE_MASK = 0x0F;
constexpr uint16_t DRIVER_TIMEOUT = 0x06;
constexpr uint16_t DRIVER_SENSE = 0x08;
constexpr uint8_t STATUS_CHECK_CONDITION = 0x02;
// The masked status is the SCSI status shifted right by one, so CHECK CONDITION, 02h, appears
// there as 01h.
constexpr uint8_t MASKED_CHECK_CONDITION = 0x01;

constexpr uint8_t INQUIRY_OPCODE = 0x12;
constexpr uint8_t INQUIRY_LENGTH = 36;
constexpr size_t SENSE_LINE_BYTES = 18;

std::string errnoText(int error) { return std::strerror(error); }

std::string hexText(const char* label, unsigned value) {
    char text[48];
    std::snprintf(text, sizeof text, "%s %02Xh", label, value);
    return text;
}

// INQUIRY text field: printable characters, trailing blanks dropped.
std::string inquiryField(const uint8_t* data, size_t from, size_t to, size_t received) {
    // The range is cut to what was received, so a field beyond a short answer comes out empty. A
    // zero byte becomes '?' and is not trimmed as a blank.
    std::string text;
    for (size_t i = from; i < std::min(to, received); ++i)
        text.push_back(data[i] >= 0x20 && data[i] < 0x7F ? static_cast<char>(data[i]) : '?');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    const size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

}  // namespace

// Returns true only when the command completed with all its data, or when the sense shows a
// recovered error. On false, failure_ holds the reason for the caller.
bool SgTransport::sendPacket(const Packet& packet, const Transfer& transfer) {
    const bool commit = isCommitPacket(packet);
    const unsigned timeout = commit ? COMMIT_TIMEOUT_MS : PACKET_TIMEOUT_MS;
    for (int attempt = 1;; ++attempt) {
        // What an earlier answer proved holds for that answer only.
        failure_ = PacketFailure::Other;
        // Held only while the command runs: it is released before the Esc test and before any
        // sense request, so those waits are ordinary ones again.
        std::optional<CommitWait> runsToEnd;
        if (commit) runsToEnd.emplace(io_);
        const Result result = exchange(packet.data(), PACKET_SIZE, transfer, timeout, commit);
        runsToEnd.reset();
        // Tested before requestSense(), whose own exchange would clear the flag. It is never set
        // by a commit, since tick() refuses Esc there.
        if (escPressed_) base::fatalError(base::ERR_USER_BREAK);
        switch (result.outcome) {
            case Outcome::Done:
                if (result.shortBy == 0) return true;
                platform::print(io_, transfer.direction == DataDirection::FromDevice
                                         ? "receive data short by %u bytes\n"
                                         : "outport data short by %u bytes\n",
                                result.shortBy);
                return false;
            case Outcome::CheckCondition: {
                platform::print(io_, "Check Bit\n");
                const SenseWords sense = requestSense();
                // A shortBy of 0 also stands for a packet without a data phase, so the rules then
                // count its data as moved.
                switch (stepAfterRefusal(io_, packet, sense, result.shortBy == 0, attempt, failure_)) {
                    // This continues the for loop, not the switch: the attempt count rises and
                    // failure_ is reset.
                    case NextStep::SendAgain: continue;
                    case NextStep::Succeeded: return true;
                    case NextStep::Failed: return false;
                }
                break;
            }
            case Outcome::TimedOut:
                platform::print(io_, "Wait command ready timeout\n");
                break;
            case Outcome::Failed:
                platform::print(io_, "%s: %s\n", path_.c_str(), result.reason.c_str());
                break;
            case Outcome::NotScsi:
                platform::print(io_, "%s: it takes no SCSI commands (%s)\n", path_.c_str(), result.reason.c_str());
                break;
            // Returns at once even for a commit: the kernel did not pass the command on, so the
            // flash was not touched and CopyUnknown would be wrong.
            case Outcome::NotPermitted:
                failure_ = unusable(result, packet[0]);
                return false;
            case Outcome::Gone:
                // A drive that vanishes during a commit may already have begun its copy, so that
                // case goes on to the unknown-state report below instead of DeviceGone.
                if (!commit) {
                    failure_ = unusable(result, packet[0]);
                    return false;
                }
                platform::print(io_, "%s: the drive is gone (%s)\n", path_.c_str(), result.reason.c_str());
                break;
        }
        // A commit that did not come to a known end may have left the flash
        // half written: it is never sent a second time.
        if (commit) failure_ = commitEndedUnknown(io_);
        return false;
    }
}

// Uses the sense bytes that came with the refusal if there are any, and sends a REQUEST SENSE
// packet otherwise. If that fails too, the words stay zero, which readSense() reports as not
// valid.
SenseWords SgTransport::requestSense() {
    std::array<uint8_t, SENSE_LINE_BYTES> bytes{};
    if (senseLength_ > 0) {
        std::copy_n(sense_.begin(), std::min<size_t>(senseLength_, bytes.size()), bytes.begin());
    } else {
        // A separate buffer, copied only after success, and only as far as it was filled: a
        // residual of 4 copies 14 bytes and leaves the last 4 zero.
        std::array<uint8_t, SENSE_LINE_BYTES> data{};
        const Result result = exchange(SENSE_PACKET.data(), PACKET_SIZE, Transfer::in(data.data(), SENSE_LINE_BYTES),
                                       PACKET_TIMEOUT_MS, false);
        if (result.outcome == Outcome::Done)
            std::copy_n(data.begin(), SENSE_LINE_BYTES - std::min<size_t>(result.shortBy, SENSE_LINE_BYTES),
                        bytes.begin());
    }
    // Used up here, so a later call cannot take this sense for its own.
    senseLength_ = 0;

    SenseWords words{};
    platform::print(io_, "request sense:");
    for (size_t i = 0; i < words.size(); ++i) {
        // Low byte first, the order readSense() takes apart: the bytes 70h 00h 05h 00h become the
        // words 0070h and 0005h.
        words[i] = static_cast<uint16_t>(bytes[2 * i + 1] << 8 | bytes[2 * i]);
        platform::print(io_, "%04x ", words[i]);
    }
    platform::print(io_, "\n");
    return words;
}

// Asks for the standard INQUIRY data and returns the three text fields only for a drive of the MMC
// type. Otherwise it prints why and leaves the reason in failure_.
std::optional<DriveIdentity> SgTransport::identify() {
    // Byte 4 is the allocation length, which must match the size of the buffer below.
    const uint8_t cdb[6] = {INQUIRY_OPCODE, 0, 0, 0, INQUIRY_LENGTH, 0};
    std::array<uint8_t, INQUIRY_LENGTH> data{};
    const Result result = exchange(cdb, sizeof cdb, Transfer::in(data.data(), INQUIRY_LENGTH), PACKET_TIMEOUT_MS, false);
    if (escPressed_) base::fatalError(base::ERR_USER_BREAK);
    const size_t received = INQUIRY_LENGTH - std::min<size_t>(result.shortBy, INQUIRY_LENGTH);
    // The default for the refusals below; a missing drive or permission replaces it, and success
    // sets it back to Other.
    failure_ = PacketFailure::NotMmc;
    if (result.outcome == Outcome::Gone || result.outcome == Outcome::NotPermitted) {
        failure_ = unusable(result, INQUIRY_OPCODE);
        return std::nullopt;
    }
    if (result.outcome == Outcome::NotScsi) {
        platform::print(io_, "%s is not an MMC drive: it takes no SCSI commands (%s)\n", path_.c_str(),
                        result.reason.c_str());
        return std::nullopt;
    }
    // An empty answer must stop here: the zero-filled buffer would otherwise be judged as if the
    // drive had sent a device type.
    if (result.outcome != Outcome::Done || received == 0) {
        const std::string why = result.outcome == Outcome::CheckCondition ? "CHECK CONDITION"
                                : result.outcome == Outcome::TimedOut     ? "no answer in time"
                                : result.outcome == Outcome::Failed       ? result.reason
                                                                          : "no data";
        platform::print(io_, "%s is not an MMC drive: it does not answer INQUIRY (%s)\n", path_.c_str(), why.c_str());
        return std::nullopt;
    }
    // Qualifier 0 (a device is connected) and type 05h (CD/DVD, MMC).
    if (data[0] != MMC_DEVICE_TYPE) {
        platform::print(io_, "%s is not an MMC drive: INQUIRY device type %02Xh, not 05h\n", path_.c_str(), data[0]);
        return std::nullopt;
    }
    failure_ = PacketFailure::Other;
    // Vendor, product and revision sit at fixed offsets, 8 to 15, 16 to 31 and 32 to 35; the end
    // positions are exclusive.
    return DriveIdentity{inquiryField(data.data(), 8, 16, received), inquiryField(data.data(), 16, 32, received),
                         inquiryField(data.data(), 32, 36, received)};
}

// Runs one command and waits for its end. Both buffers of the transfer and the command bytes must
// stay valid until it returns, since the header only points to them.
SgTransport::Result SgTransport::exchange(const uint8_t* cdb, uint8_t cdbLength, const Transfer& transfer,
                                          unsigned timeoutMs, bool commit) {
    sg_io_hdr_t request{};
    request.interface_id = 'S';
    request.cmd_len = cdbLength;
    request.cmdp = const_cast<uint8_t*>(cdb);
    request.mx_sb_len = static_cast<uint8_t>(sense_.size());
    request.sbp = sense_.data();
    request.timeout = timeoutMs;
    request.dxfer_direction = SG_DXFER_NONE;
    // A data phase only with a buffer: nothing outside it is ever moved.
    if (transfer.direction == DataDirection::ToDevice && transfer.toDevice != nullptr && transfer.length > 0) {
        request.dxfer_direction = SG_DXFER_TO_DEV;
        request.dxferp = const_cast<uint8_t*>(transfer.toDevice);
        request.dxfer_len = transfer.length;
    } else if (transfer.direction == DataDirection::FromDevice && transfer.fromDevice != nullptr &&
               transfer.length > 0) {
        request.dxfer_direction = SG_DXFER_FROM_DEV;
        request.dxferp = transfer.fromDevice;
        request.dxfer_len = transfer.length;
    }
    // Cleared before the call, so that what is found afterwards belongs to this command.
    senseLength_ = 0;
    escPressed_ = false;
    const int error = device_.sgIo(request, [this, commit] { tick(commit); });
    return resultOf(request, error);
}

// The order of the tests matters: the header is read only if the call itself succeeded, and the
// specific causes come before the general checks for any nonzero status.
SgTransport::Result SgTransport::resultOf(const sg_io_hdr_t& request, int error) {
    if (error == EPERM || error == EACCES) return {Outcome::NotPermitted, errnoText(error)};
    if (error == ENODEV || error == ENXIO) return {Outcome::Gone, errnoText(error)};
    if (error == ETIMEDOUT) return {Outcome::TimedOut, {}};
    if (error == ENOTTY) return {Outcome::NotScsi, errnoText(error)};
    if (error != 0) return {Outcome::Failed, "SG_IO failed: " + errnoText(error)};

    const uint16_t host = request.host_status;
    const uint16_t driver = request.driver_status & DRIVER_CODE_MASK;
    if (host == HOST_NO_CONNECT || host == HOST_BAD_TARGET) return {Outcome::Gone, hexText("host status", host)};
    if (host == HOST_TIME_OUT || driver == DRIVER_TIMEOUT) return {Outcome::TimedOut, {}};
    if (request.status == STATUS_CHECK_CONDITION || request.masked_status == MASKED_CHECK_CONDITION) {
        // Zero is possible here and makes requestSense() ask the drive itself.
        senseLength_ = std::min<uint8_t>(request.sb_len_wr, static_cast<uint8_t>(sense_.size()));
        Result refused{Outcome::CheckCondition, {}};
        // After a refusal, any residual, even a negative one, counts as nothing moved: shortBy
        // becomes the full length, so the rules do not take a recovered error for a completed
        // command.
        if (request.dxfer_direction != SG_DXFER_NONE && request.resid != 0) refused.shortBy = request.dxfer_len;
        return refused;
    }
    if (host != 0) return {Outcome::Failed, "transport error, " + hexText("host status", host)};
    if (request.status != 0) return {Outcome::Failed, "the drive answered " + hexText("status", request.status)};
    // The sense code alone is no failure: with a good status the command counts as done.
    if (driver != 0 && driver != DRIVER_SENSE)
        return {Outcome::Failed, "transport error, " + hexText("driver status", request.driver_status)};
    Result done;
    // With 2048 bytes asked for and a residual of 512, shortBy is 512. The cap keeps it from
    // exceeding the request.
    if (request.dxfer_direction != SG_DXFER_NONE && request.resid > 0)
        done.shortBy = std::min<unsigned>(static_cast<unsigned>(request.resid), request.dxfer_len);
    return done;
}

// Passed to the device call as its callback. Esc does not interrupt the command; it only sets a
// flag that is read after the call returns.
void SgTransport::tick(bool commit) {
    platform::print(io_, ".");
    // Reading the key takes it from the input, so any key other than Esc is dropped here.
    if (!(io_.keyPressed() && io_.readKey() == platform::KEY_ESC)) return;
    if (!commit) {
        escPressed_ = true;  // the run ends once the kernel has the command back
        return;
    }
    commitCannotBeStopped(io_, stopRefusalShown_);
}

// Prints the reason and returns the matching failure code. Anything but NotPermitted is reported
// as a drive that is gone, so callers pass only those two outcomes.
PacketFailure SgTransport::unusable(const Result& result, uint8_t opcode) {
    if (result.outcome == Outcome::NotPermitted) {
        platform::print(io_,
                        "%s: no permission to send command %02Xh (%s): the kernel passes it only for a privileged "
                        "user (root, or CAP_SYS_RAWIO)\n",
                        path_.c_str(), opcode, result.reason.c_str());
        return PacketFailure::NoPermission;
    }
    platform::print(io_, "%s: the drive is gone (%s)\n", path_.c_str(), result.reason.c_str());
    return PacketFailure::DeviceGone;
}

}  // namespace veldrune::packet

/*
 * Simulates the packet command side of an optical drive as a state machine that the host drives
 * through register accesses. A PACKET command opens a phase in which six data words fill the
 * packet, and the last one runs it: it ends at once, goes busy, or sets up a data transfer done in
 * bursts. Nothing happens in the background: a busy period has a deadline, and the next register
 * or data access after it carries out the pending step. Faults from the configuration are woven
 * into the same path, and the flash is passed in by the caller with each data write.
 */
#include "sim/packet_device.h"

#include <algorithm>

namespace veldrune::sim {

namespace {

constexpr uint8_t OP_TEST_UNIT_READY = 0x00;
constexpr uint8_t OP_REQUEST_SENSE = 0x03;
constexpr uint8_t OP_BUFFER = 0x3B;
constexpr uint8_t MODE_READ = 0x02;
constexpr uint8_t MODE_DRAM_WRITE = 0x06;
constexpr uint8_t MODE_COMMIT = 0x07;

constexpr uint8_t STATUS_READY = 0x50;
constexpr uint8_t STATUS_DRQ = 0x58;
constexpr uint8_t STATUS_BUSY = 0x80;
constexpr uint8_t STATUS_ERROR = 0x41;
constexpr uint8_t REASON_PACKET = 0x01;
constexpr uint8_t REASON_TO_HOST = 0x02;
constexpr uint8_t REASON_TO_DRIVE = 0x00;
constexpr uint8_t REASON_END = 0x03;
constexpr uint8_t ERROR_ABORT = 0x04;

constexpr uint8_t KEY_ILLEGAL_REQUEST = 0x05;
constexpr uint8_t ASC_INVALID_OPCODE = 0x20;
constexpr uint8_t ASC_INVALID_FIELD = 0x24;
constexpr uint8_t KEY_UNIT_ATTENTION = 0x06;
constexpr uint8_t ASC_RESET_OCCURRED = 0x29;
constexpr uint8_t KEY_MEDIUM_ERROR = 0x03;
constexpr uint8_t ASC_WRITE_ERROR = 0x0C;
constexpr uint8_t ASC_READ_ERROR = 0x11;

// Reads three bytes with the highest first: 01 02 03 gives 0x010203.
uint32_t field24(const PacketDevice::Bytes& p, int at) {
    return static_cast<uint32_t>(p[at]) << 16 | static_cast<uint32_t>(p[at + 1]) << 8 | p[at + 2];
}

}  // namespace

// The DRAM gets its size here once, so a later change of dramSize through config() does not resize
// it.
PacketDevice::PacketDevice(const Clock& clock, const PacketConfig& config)
    : clock_(clock), config_(config), dram_(config.dramSize, 0xFF) {}

void PacketDevice::powerCut(std::vector<uint8_t>& flash) {
    // The flash must be treated while commit_ still describes the running copy. Clearing it
    // afterwards keeps a second power cut from applying the same commit again.
    applyPowerCut(commit_, flash, clock_.now());
    commit_ = PendingChange{};
    std::fill(dram_.begin(), dram_.end(), uint8_t{0xFF});
    reset();
}

// Leaves the unit attention, the sense data and the packet counters as they are; only the running
// command is dropped.
void PacketDevice::reset() {
    active_ = false;
    failAtEnd_ = false;
    error_ = 0x00;
    packetWords_ = 0;
    data_.clear();
    setPhase(Phase::Idle, STATUS_READY, REASON_END);
}

void PacketDevice::driveReset() {
    reset();
    loseDram();
}

// Fills with 00h, whereas a power cut leaves FFh, so the two kinds of loss can be told apart in
// the DRAM.
void PacketDevice::loseDram() {
    std::fill(dram_.begin(), dram_.end(), 0x00);
    unitAttention_ = true;
}

bool PacketDevice::answers(int offset) const {
    return active_ && (offset == 1 || offset == 2 || offset == 4 || offset == 5 || offset == 7);
}

uint8_t PacketDevice::readRegister(int offset) {
    settle();
    switch (offset) {
        case 1: return error_;
        case 2: return reason_;
        case 4: return static_cast<uint8_t>(byteCount_);
        case 5: return static_cast<uint8_t>(byteCount_ >> 8);
        default: return status_;
    }
}

// Changes only what the registers show. The transfer limit is fixed by packetCommand() from its
// own arguments.
void PacketDevice::hostWrite(int offset, uint8_t value) {
    if (offset == 4) byteCount_ = static_cast<uint16_t>((byteCount_ & 0xFF00) | value);
    if (offset == 5) byteCount_ = static_cast<uint16_t>((byteCount_ & 0x00FF) | value << 8);
}

void PacketDevice::packetCommand(uint8_t countLow, uint8_t countHigh) {
    active_ = true;
    error_ = 0x00;
    byteCount_ = static_cast<uint16_t>(countHigh << 8 | countLow);
    // Words are two bytes, so the limit is made even: 0xFFFF becomes 0xFFFE, and 1 becomes 0,
    // which a data command later refuses.
    limit_ = byteCount_ & 0xFFFE;
    packetWords_ = 0;
    failAtEnd_ = false;
    if (config_.packetRequestNs > 0) return busy(config_.packetRequestNs, Next::PacketRequest);
    setPhase(Phase::Packet, STATUS_DRQ, REASON_PACKET);
}

void PacketDevice::identifyCommand(const std::string& model) {
    constexpr size_t IDENTIFY_BYTES = 512;
    constexpr size_t MODEL_OFFSET = 27 * 2;
    constexpr size_t MODEL_LENGTH = 40;
    active_ = true;
    error_ = 0x00;
    data_.assign(IDENTIFY_BYTES, 0x00);
    data_[0] = 0x80;  // word 0 = 0x8580: an ATAPI CD-ROM device
    data_[1] = 0x85;
    // The index with its lowest bit flipped swaps each pair: character 0 goes to byte 55 and
    // character 1 to byte 54. readData() takes the low byte first, so the first character ends up
    // in the high half of word 27.
    for (size_t i = 0; i < MODEL_LENGTH; ++i)
        data_[MODEL_OFFSET + (i ^ 1u)] = static_cast<uint8_t>(i < model.size() ? model[i] : ' ');
    toHost_ = true;
    position_ = 0;
    limit_ = IDENTIFY_BYTES;
    startBurst();
}

uint16_t PacketDevice::readData() {
    settle();
    if (phase_ != Phase::DataIn) return 0x0000;  // no transfer runs
    const uint8_t low = data_[position_];
    // With an odd data length the last word has no second byte, and its high half reads as zero.
    const uint8_t high = position_ + 1 < data_.size() ? data_[position_ + 1] : 0x00;
    afterWord();
    return static_cast<uint16_t>(high << 8 | low);
}

void PacketDevice::writeData(uint16_t value, std::vector<uint8_t>& flash) {
    settle();
    if (phase_ == Phase::Packet) {
        packet_[2 * packetWords_] = static_cast<uint8_t>(value);
        packet_[2 * packetWords_ + 1] = static_cast<uint8_t>(value >> 8);
        // run() always leaves the Packet phase, and packetCommand() zeroes the count before the
        // next one, so the index stays within the 12 bytes.
        if (++packetWords_ == 6) run(flash);
        return;
    }
    if (phase_ != Phase::DataOut) return;  // no transfer runs
    data_[position_] = static_cast<uint8_t>(value);
    if (position_ + 1 < data_.size()) data_[position_ + 1] = static_cast<uint8_t>(value >> 8);
    afterWord();
}

// Carries out the step that a finished busy period was waiting for. Every entry point that depends
// on the phase calls this first; otherwise it would act on an outdated state.
void PacketDevice::settle() {
    if (phase_ != Phase::Busy || clock_.now() < busyUntilNs_) return;
    switch (next_) {
        case Next::End: return end();
        case Next::Data: return startBurst();
        case Next::PacketRequest: return setPhase(Phase::Packet, STATUS_DRQ, REASON_PACKET);
        case Next::Reset: return resetInCommand();
    }
}

// A planned failure turns the normal end into CHECK CONDITION. This also holds for packets without
// data, such as TEST UNIT READY.
void PacketDevice::end() {
    if (!failAtEnd_) return setPhase(Phase::Idle, STATUS_READY, REASON_END);
    failAtEnd_ = false;
    checkCondition(failSense_[0], failSense_[1], failSense_[2]);
}

// active_ stays set, so the host can still read the signature left in the registers.
void PacketDevice::resetInCommand() {
    loseDram();
    data_.clear();
    error_ = 0x01;
    byteCount_ = 0xEB14;
    setPhase(Phase::Idle, 0x00, 0x01);
}

void PacketDevice::run(std::vector<uint8_t>& flash) {
    packets_.push_back(packet_);
    const uint8_t opcode = packet_[0];
    // Handled before the counting and the unit attention, so asking for sense data neither shifts
    // the fault positions nor uses up the attention.
    if (opcode == OP_REQUEST_SENSE) {
        senseData();
        if (data_.empty()) return end();
        if (limit_ == 0) return abort();
        toHost_ = true;
        position_ = 0;
        return startBurst();
    }
    const uint32_t index = commandsTaken_++;
    // The drive's own reset, just before this packet came: it finds the unit attention.
    if (config_.resetAfter != 0 && index == config_.resetAfter) loseDram();
    // The attention is reported once. The refused packet has still been counted, and a fault aimed
    // at it does not take place.
    if (unitAttention_) {
        unitAttention_ = false;
        return checkCondition(KEY_UNIT_ATTENTION, ASC_RESET_OCCURRED, 0x00);
    }
    // index counts from 0: errorAfter 2 with errorCount 3 hits indexes 2, 3 and 4. Subtracting
    // instead of adding the two settings avoids an overflow with large values.
    if (config_.errorAlways || (index >= config_.errorAfter && index - config_.errorAfter < config_.errorCount))
        return checkCondition(config_.errorSense[0], config_.errorSense[1], config_.errorSense[2]);
    const bool cutByReset = index + 1 == config_.resetInPacket;
    failAtEnd_ = index + 1 == config_.dataErrorPacket;
    failSense_ = {KEY_MEDIUM_ERROR, ASC_WRITE_ERROR, 0x00};
    // A commit is let through because it must first copy its half; it reaches the reset when its
    // busy time ends.
    if (cutByReset && !(opcode == OP_BUFFER && (packet_[1] & 0x1F) == MODE_COMMIT)) return resetInCommand();
    if (opcode == OP_TEST_UNIT_READY) return end();
    if (opcode != OP_BUFFER || !config_.bufferCommands)
        return checkCondition(KEY_ILLEGAL_REQUEST, ASC_INVALID_OPCODE, 0x00);

    const uint32_t address = field24(packet_, 3);
    const uint32_t length = field24(packet_, 6);
    const uint8_t mode = packet_[1] & 0x1F;
    // A firmware that takes the buffer packets but never moves their data.
    if (config_.noDataPhase && (mode == MODE_READ || mode == MODE_DRAM_WRITE)) return busy(config_.busyNs, Next::End);
    switch (mode) {
        case MODE_DRAM_WRITE:
            // The end may touch the DRAM size: with 0x40000 bytes, address 0x3F000 takes a length
            // of 0x1000 but not 0x1001.
            if (uint64_t{address} + length > dram_.size())
                return checkCondition(KEY_ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0x00);
            // Tested before the limit, so an empty transfer succeeds even with a limit of 0.
            if (length == 0) return busy(config_.busyNs, Next::End);
            if (limit_ == 0) return abort();
            data_.assign(length, 0x00);
            dramAddress_ = address;
            toHost_ = false;
            break;
        case MODE_COMMIT: {
            // The packet's address and length play no part in a commit; this length hides the
            // outer one.
            size_t length = std::min(dram_.size(), flash.size());
            // A copy cut short (a reset, an error) gets half way.
            const bool cut = cutByReset || failAtEnd_;
            ++copies_;
            if (cut) length /= 2;
            commit_.kind = ChangeKind::Rewrite;
            // The old bytes must be saved before the copy below overwrites them at once, since a
            // power cut during the busy time needs them.
            commit_.before.assign(flash.begin(), flash.begin() + static_cast<long>(length));
            commit_.startNs = clock_.now();
            commit_.endNs = clock_.now() + config_.commitNs;
            std::copy_n(dram_.begin(), length, flash.begin());
            return busy(cut ? config_.commitNs / 2 : config_.commitNs, cutByReset ? Next::Reset : Next::End);
        }
        case MODE_READ:
            if (length == 0) return busy(config_.busyNs, Next::End);
            if (limit_ == 0) return abort();
            data_.assign(length, failAtEnd_ ? 0x00 : 0xFF);
            if (!flash.empty() && !failAtEnd_)
                for (uint32_t i = 0; i < length; ++i) data_[i] = flash[(uint64_t{address} + i) % flash.size()];
            // Replaces the write error set above, so a failing read reports a read error.
            failSense_ = {KEY_MEDIUM_ERROR, ASC_READ_ERROR, 0x00};
            toHost_ = true;
            break;
        default: return checkCondition(KEY_ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0x00);
    }
    position_ = 0;
    busy(config_.busyNs, Next::Data);
}

void PacketDevice::senseData() {
    const size_t allocation = packet_[4];
    switch (config_.senseFormat) {
        case SenseFormat::Fixed: data_.assign(sense_.begin(), sense_.end()); break;
        case SenseFormat::Descriptor: data_ = {0x72, sense_[2], sense_[12], sense_[13], 0x00, 0x00, 0x00, 0x00}; break;
        case SenseFormat::None: data_.clear(); break;
    }
    // An allocation length of 0 leaves nothing, and run() then ends the packet without a data
    // phase.
    if (data_.size() > allocation) data_.resize(allocation);
}

void PacketDevice::checkCondition(uint8_t key, uint8_t asc, uint8_t ascq) {
    sense_.fill(0x00);
    sense_[0] = 0x70;  // current error, fixed format
    sense_[2] = key;
    sense_[7] = 0x0A;  // additional length
    sense_[12] = asc;
    sense_[13] = ascq;
    // The key moves to the upper nibble: key 6 reads as 60h.
    error_ = static_cast<uint8_t>(key << 4);
    setPhase(Phase::Idle, STATUS_ERROR, REASON_END);
}

// Leaves the sense data untouched, unlike checkCondition().
void PacketDevice::abort() {
    error_ = ERROR_ABORT;
    setPhase(Phase::Idle, STATUS_ERROR, REASON_END);
}

void PacketDevice::busy(uint64_t ns, Next next) {
    next_ = next;
    busyUntilNs_ = clock_.now() + ns;
    setPhase(Phase::Busy, STATUS_BUSY, reason_);
    // With a time of 0 the next step happens within this call, so the host never sees BSY.
    settle();
}

// Starts the next burst at position_: 5000 bytes with a limit of 2048 go as 2048, 2048 and 904.
// The callers rule out a limit of 0, which would raise DRQ for no bytes.
void PacketDevice::startBurst() {
    burstLeft_ = std::min<uint32_t>(static_cast<uint32_t>(data_.size()) - position_, limit_);
    byteCount_ = static_cast<uint16_t>(burstLeft_);
    setPhase(toHost_ ? Phase::DataIn : Phase::DataOut, STATUS_DRQ, toHost_ ? REASON_TO_HOST : REASON_TO_DRIVE);
}

void PacketDevice::afterWord() {
    position_ += 2;
    // Stops at zero instead of wrapping when an odd burst ends: 5 bytes count down as 3, 1, 0.
    burstLeft_ -= std::min<uint32_t>(burstLeft_, 2);
    if (burstLeft_ > 0) return;
    if (position_ < data_.size()) return busy(config_.burstGapNs, Next::Data);
    // Data that end in a write error are not kept.
    if (!toHost_ && !failAtEnd_) std::copy(data_.begin(), data_.end(), dram_.begin() + dramAddress_);
    end();
}

void PacketDevice::setPhase(Phase phase, uint8_t status, uint8_t reason) {
    phase_ = phase;
    status_ = status;
    reason_ = reason;
}

}  // namespace veldrune::sim

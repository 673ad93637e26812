// REQUEST SENSE after an exchange that ended with ERR: the sense packet goes
// once the drive asks for it, as every packet does, and nine words of sense
// data are read, as far as the drive offers them, and printed.
#include "packet/port_packet_engine.h"
#include "platform/console.h"

namespace veldrune::packet {

namespace {
constexpr int SENSE_WAITS = 10;
constexpr uint16_t SENSE_WAIT_MS = 50;
}  // namespace

SenseWords PortPacketEngine::requestSense() {
    using namespace link;
    platform::Platform& io = link_.io;
    for (int waits = 0; (link_.in(REG_STATUS) & (STATUS_BSY | STATUS_DRQ)) != 0 && waits < SENSE_WAITS; ++waits)
        io.delayMs(SENSE_WAIT_MS);

    // The features and byte-count registers keep the failed exchange's values.
    link_.out(REG_DEVICE, link_.deviceSelect);
    link_.out(REG_COMMAND, CMD_PACKET);
    // A packet written before the drive asks for it is lost: the sense would
    // read as zeros and the drive would be left waiting for its packet.
    SenseWords sense{};
    const bool taken = waitPacketRequest();
    if (taken) {
        writePacketWords(SENSE_PACKET);
    } else {
        platform::print(io, "wait packet input out of retry count\n");
    }

    // The drive hands the 18 bytes over in DRQ blocks of the size it shows in
    // the byte-count registers (with the limit left from the failed exchange,
    // the commit's 6, that is three blocks): each block is waited for and read
    // whole, so the drive is never left holding DRQ.
    const uint16_t dataPort = static_cast<uint16_t>(link_.channelBase + REG_DATA);
    for (size_t got = 0; taken && got < sense.size();) {
        for (int waits = 0; (link_.in(REG_STATUS) & (STATUS_BSY | STATUS_DRQ)) != STATUS_DRQ && waits < SENSE_WAITS;
             ++waits)
            io.delayMs(SENSE_WAIT_MS);
        if ((link_.in(REG_STATUS) & (STATUS_BSY | STATUS_DRQ)) != STATUS_DRQ) break;
        const unsigned bytes = link_.in(REG_ADDRESS_LOW) | link_.in(REG_ADDRESS_HIGH) << 8;
        const size_t blockWords = bytes == 0 ? sense.size() - got : (bytes + 1) / 2;
        for (size_t i = 0; i < blockWords && got < sense.size(); ++i) sense[got++] = io.portReadWord(dataPort);
    }
    platform::print(io, "request sense:");
    for (uint16_t word : sense) platform::print(io, "%04x ", word);
    platform::print(io, "\n");
    return sense;
}

}  // namespace veldrune::packet

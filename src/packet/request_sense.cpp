// REQUEST SENSE after an exchange that ended with ERR: the sense packet is
// sent without the usual handshake, and nine words of sense data are read and
// printed whatever the drive shows.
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
    writePacketWords(SENSE_PACKET);

    for (int waits = 0; (link_.in(REG_STATUS) & (STATUS_BSY | STATUS_DRQ)) != STATUS_DRQ && waits < SENSE_WAITS;
         ++waits)
        io.delayMs(SENSE_WAIT_MS);

    SenseWords sense{};
    platform::print(io, "request sense:");
    for (uint16_t& word : sense) {
        word = io.portReadWord(static_cast<uint16_t>(link_.channelBase + REG_DATA));
        platform::print(io, "%04x ", word);
    }
    platform::print(io, "\n");
    return sense;
}

}  // namespace veldrune::packet

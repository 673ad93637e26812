// UR: the flash read through the drive's firmware, 8 KB per packet, into one
// image file from the start bank up to flash address 0x40000.
#include "base/error_code.h"
#include "commands/image_output.h"
#include "commands/packet_commands.h"
#include "commands/packet_failure.h"
#include "image/image_writer.h"
#include "packet/packet_builders.h"
#include "packet/port_packet_engine.h"
#include "image/image.h"
#include "platform/console.h"

namespace veldrune::commands {

namespace {

using base::fatalError;

using packet::PACKET_BYTES;
constexpr uint32_t READ_LIMIT = 0x40000;
// One past the highest 24-bit address. The last start that passes the check below is 0x1000000 -
// 0x10000 = 0xFF0000.
constexpr uint32_t ADDRESS_FIELD_LIMIT = 0x1000000;

}  // namespace

// Reads bank by bank and writes each packet to the file before the next is requested, so one
// packet-sized buffer is enough.
void packetReadCommand(Run& run, packet::PacketTransport& transport) {
    const base::RunSettings& s = run.settings;
    platform::Platform& io = run.io;
    // The packet carries 24 address bits: a start bank past them would wrap
    // round to the flash's first banks.
    if (s.startAddress > ADDRESS_FIELD_LIMIT - image::BANK_SIZE) fatalError(base::ERR_ADDRESS);
    uint8_t* buffer = run.obtainTransfer(PACKET_BYTES);
    uint32_t address = s.startAddress;
    uint32_t bankStart = s.startAddress;
    int bankNumber = 0;
    if (!run.output.open(s.fileNames[0], s.hexImages != 0)) fatalError(base::ERR_OPEN_OUTPUT, run.output.error());

    for (;;) {
        // Taken once per bank, so each percentage overwrites the one before it on the same spot.
        const platform::CursorPosition at = io.getCursor();
        image::WriterSettings writer;
        writer.hexImages = s.hexImages != 0;
        writer.blockLength = image::blockLengthFor(run.flash.writeAlgorithm, true);
        writer.bankStart = bankStart;
        // Done counts the packet in hand as finished: with 8 KB packets a bank takes eight, shown
        // as 12%, 25%, 37% and so on up to 100%.
        for (uint32_t done = PACKET_BYTES; done <= image::BANK_SIZE; done += PACKET_BYTES) {
            if (!packet::packetRead(transport, address, PACKET_BYTES, buffer)) {
                // Returns for the kinds that leave the choice to the command. This one does not
                // send the packet again, so the next line ends the run.
                stopOnPacketFailure(transport.lastFailure());
                fatalError(base::ERR_READ_FLASH);
            }
            if (!image::writeImageBlock(run.output, buffer, writer, address)) fatalError(base::ERR_WRITE_OUTPUT);
            io.setCursor(at);
            platform::print(io, "Reading.....%02d%%", static_cast<int>(done * 100 / image::BANK_SIZE));
            address += PACKET_BYTES;
        }
        platform::print(io, "Bank %d completed\n", bankNumber++);
        // Tested after a bank, so at least one is read: a start of 0x20000 gives two banks,
        // numbered 0 and 1 on the console, and a start of 0x50000 still gives one.
        if (address >= READ_LIMIT) break;
        // Written only when another bank follows; the last one is closed by the end record after
        // the loop.
        if (s.hexImages) writeRecord(run, image::BANK_END_RECORD);
        bankStart += image::BANK_SIZE;
    }
    if (s.hexImages) writeRecord(run, image::END_RECORD);
    // Closing can still fail on data held back by the stream, and then the image is incomplete.
    if (!run.output.close()) fatalError(base::ERR_WRITE_OUTPUT);
}

void packetReadCommand(Run& run) {
    packet::PortPacketEngine engine(run.link);
    packetReadCommand(run, engine);
}

}  // namespace veldrune::commands

// Identification: the controller's status tells a serial flash; a parallel
// chip gives its JEDEC codes in ID mode, tried with the standard command
// addresses, then at the second ID location of chips with a continuation code,
// then with the alternate command addresses. The codes are looked up in the
// flash-type file.
#include "flash/identify.h"

#include <cstdio>

#include "flash/flash_commands.h"
#include "flash/type_file.h"
#include "base/error_code.h"
#include "platform/console.h"

namespace veldrune::flash {

namespace {

constexpr uint32_t HIGH_BOOT_ID = 0x7FFF2;

struct IdBytes {
    uint8_t m = 0;   // manufacturer code
    uint8_t d = 0;   // device code
    uint8_t m1 = 0;  // third ID byte
};

// The high boot block's flag lies above the first 128 KB: on an IDE-style
// drive its address bits 17-19 go to the features register for the read, and
// back to 0 for the accesses that follow, which all lie in bank 0.
uint8_t readHighBootFlag(link::Link& link) {
    const bool ideStyle = link.sataStyle == 0;
    if (ideStyle) link.out(link::REG_FEATURES, static_cast<uint8_t>((HIGH_BOOT_ID >> 17) & 7));
    const uint8_t flag = link.readFlashByte(HIGH_BOOT_ID);
    if (ideStyle) link.out(link::REG_FEATURES, 0x00);
    return flag;
}

void takeRow(FlashState& flash, const TypeRow& row) {
    flash.type.manufacturerCode = static_cast<uint8_t>(row.manufacturer);
    flash.type.deviceCode = static_cast<uint8_t>(row.device);
    flash.type.algorithm = algorithmOf(row.algorithmWord);
    flash.type.flashSize = row.flashSize;
    flash.type.sectorSize = row.sectorSize;
    flash.type.chipName = row.chipName;
    flash.quirks = chipQuirks(flash.type.manufacturerCode, flash.type.deviceCode);
}

// A parallel chip's row names one of the two parallel algorithms; the ff ff
// row's word is never used.
bool knownParallelAlgorithm(const TypeRow& row) {
    if ((row.manufacturer & 0xFF) == 0xFF && (row.device & 0xFF) == 0xFF) return true;
    return row.algorithmWord == "WRT_ATMEL" || row.algorithmWord == "WRT_JEDEC";
}

base::Status typeFileNotOpened(const IdentifyOptions& options) {
    return base::Status::cannotOpen(options.typeFilePath, 0);
}

base::Status notIdentified() { return base::Status::notFound("no row of the flash-type file names the chip"); }

base::Status identifySerial(FlashState& flash, const IdentifyOptions& options) {
    uint16_t wantedDevice = options.stSerialFlash ? 2 : 1;
    int limit = options.stSerialFlash ? 2 : 1;
    flash.pageSize = options.stSerialFlash ? 65536 : 4096;
    TypeRow row;
    const LookupStatus found = lookupTypeRow(options.typeFilePath, 0, wantedDevice, limit, row);
    if (found == LookupStatus::NotOpened) return typeFileNotOpened(options);
    if (found != LookupStatus::Found) return notIdentified();
    takeRow(flash, row);
    flash.type.algorithm = WRT_SERIAL;
    flash.writeAlgorithm = WRT_SERIAL;
    return base::Status::ok();
}

void unlockW29C040(link::Link& link, const FlashState& flash) {
    sendFlashCommand(link, flash, FLASH_RESET);
    sendFlashCommand(link, flash, FLASH_ERASE_SETUP);
    sendFlashCommand(link, flash, FLASH_UNLOCK);
    link.writeFlashByte(0x2AAA, 0xAA);
    link.io.delayMs(100);
}

// The ID bytes and, for the chips that tell it, their write protection.
void checkReport(link::Link& link, const FlashState& flash, IdBytes& id) {
    uint8_t p = link.readFlashByte(2);
    uint8_t t = readHighBootFlag(link);
    platform::Platform& io = link.io;
    const ChipQuirks quirks = chipQuirks(id.m, id.d);
    if (quirks.has(QUIRK_PROTECTION_FLAG)) {
        if (p & 1)
            platform::print(io, "\nManuId : %x    ManuId1 : %x    bDevId : %x    Protected\n", id.m, id.m1, id.d);
        else
            platform::print(io, "\nManuId : %x    ManuId1 : %x    bDevId : %x    Unprotected\n", id.m, id.m1,
                            id.d);
    } else if (quirks.has(QUIRK_BOOT_BLOCK_LOCK)) {
        sendFlashCommand(link, flash, FLASH_RESET);
        sendFlashCommand(link, flash, FLASH_ERASE_SETUP);
        sendFlashCommand(link, flash, FLASH_PROTECTION_QUERY);
        id.m = link.readFlashByte(0);
        id.d = link.readFlashByte(1);
        p = link.readFlashByte(2);
        t = readHighBootFlag(link);
        platform::print(io, "\nManuId : %x   ManuId1 : %x   bDevId : %x   0x00000 : %x   0x7C000 : %x\n", id.m,
                        id.m1, id.d, p, t);
        if (p == 0xFF) unlockW29C040(link, flash);
        if (t == 0xFF) unlockW29C040(link, flash);
    } else {
        platform::print(io, "\nManuId : %x    ManuId1 : %x    bDevId : %x    \n", id.m, id.m1, id.d);
    }
}

enum class Outcome { Identified, Failed, NextPass };

// Steps after the ID bytes were read in one pass: report, lookup, fallbacks.
base::Result<Outcome> lookUpCodes(link::Link& link, FlashState& flash, const IdentifyOptions& options, IdBytes& id) {
    for (;;) {
        if (options.checkAndUnlock) checkReport(link, flash, id);
        TypeRow row;
        const LookupStatus found = lookupTypeRow(options.typeFilePath, id.m, id.d, 0, row);
        if (found == LookupStatus::NotOpened) return typeFileNotOpened(options);
        if (found != LookupStatus::Found) {
            // A row that cannot be read clearly identifies nothing: leave the
            // chip in read mode and refuse.
            sendFlashCommand(link, flash, FLASH_RESET);
            return Outcome::Failed;
        }
        if (!knownParallelAlgorithm(row)) {
            // Any other word would take the chip for a serial flash, whose
            // transfers a parallel chip never completes.
            sendFlashCommand(link, flash, FLASH_RESET);
            char text[200];
            std::snprintf(text, sizeof text,
                          "veldrune.typ: the row %x %x %s names the write algorithm %s, which is neither "
                          "WRT_ATMEL nor WRT_JEDEC",
                          row.manufacturer, row.device, row.chipName.c_str(), row.algorithmWord.c_str());
            return base::Status::unusable(text);
        }
        takeRow(flash, row);
        if (flash.type.manufacturerCode != 0xFF || flash.type.deviceCode != 0xFF) return Outcome::Identified;

        if (!flash.secondIdTried && id.m == 0x7F) {
            flash.secondIdTried = true;
            id.m = link.readFlashByte(0x100);
            id.d = link.readFlashByte(0x101);
            continue;
        }
        if (!flash.alternateAddressSet) {
            flash.alternateAddressSet = true;
            return Outcome::NextPass;
        }
        flash.alternateAddressSet = false;
        sendFlashCommand(link, flash, FLASH_RESET);
        return Outcome::Failed;
    }
}

}  // namespace

base::Status identifyFlash(link::Link& link, FlashState& flash, const IdentifyOptions& options) {
    flash.alternateAddressSet = false;
    for (;;) {
        if (link.in(link::REG_STATUS) == link::STATUS_SERIAL_FLASH) return identifySerial(flash, options);

        sendFlashCommand(link, flash, FLASH_RESET);
        sendFlashCommand(link, flash, FLASH_ID_MODE);
        IdBytes id;
        id.m = link.readFlashByte(0);
        id.d = link.readFlashByte(flash.alternateAddressSet ? 2 : 1);
        id.m1 = link.readFlashByte(3);

        const base::Result<Outcome> outcome = lookUpCodes(link, flash, options, id);
        if (!outcome) return outcome.status();
        if (*outcome == Outcome::Failed) return notIdentified();
        if (*outcome == Outcome::NextPass) continue;

        if (flash.quirks.has(QUIRK_EXTRA_ID_READS)) {
            for (uint32_t address : {4u, 8u, 12u}) {
                sendFlashCommand(link, flash, FLASH_ID_MODE);
                if (link.readFlashByte(address) != 0x7F) break;
            }
        }
        flash.writeAlgorithm = flash.type.algorithm;
        if (flash.writeAlgorithm == WRT_ATMEL) flash.pageSize = flash.type.sectorSize & 0xFFFF;
        sendFlashCommand(link, flash, FLASH_RESET);
        return base::Status::ok();
    }
}

}  // namespace veldrune::flash

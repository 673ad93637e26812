// The flash-type file reader. Beyond "no crash": a row it hands over has sizes
// the flash layer can work with (a flash of 1 byte to 1 MB, sectors of at
// least a byte and no larger than the flash, names within their fields),
// unless it is the ff ff row of an unknown chip, whose sizes are never used.
#include <fuzzer/FuzzedDataProvider.h>

#include "flash/type_file.h"
#include "fuzz_support.h"

using namespace veldrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MemoryFile file;
    FuzzedDataProvider input(data, size);
    const auto manufacturer = input.ConsumeIntegral<uint16_t>();
    const auto device = input.ConsumeIntegral<uint16_t>();
    const int limit = input.ConsumeIntegralInRange<int>(0, 3);
    file.set(input.ConsumeRemainingBytesAsString());

    flash::TypeRow row;
    const flash::LookupStatus status = flash::lookupTypeRow(file.path(), manufacturer, device, limit, row);
    fuzz::check(status != flash::LookupStatus::NotOpened, "the type file cannot be opened");
    if (status != flash::LookupStatus::Found) return 0;
    fuzz::check(row.algorithmWord.size() <= flash::ALGORITHM_WORD_MAX && row.chipName.size() <= flash::CHIP_NAME_MAX,
                "a name longer than its field");
    const bool unknownChip = (row.manufacturer & 0xFF) == 0xFF && (row.device & 0xFF) == 0xFF;
    if (unknownChip) return 0;
    fuzz::check(row.flashSize >= 1 && row.flashSize <= 0x100000, "a flash size the window cannot reach");
    fuzz::check(row.sectorSize >= 1 && row.sectorSize <= row.flashSize, "a sector size that cannot be stepped");
    return 0;
}

// The machine-file reader. Beyond "no crash": a refused file gives one line
// that starts with the file's name, and an accepted one describes drives on
// positions 1 to 4 and at most one device per place.
#include <set>

#include "fuzz_support.h"
#include "sim/machine_file.h"

using namespace veldrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const base::Result<sim::MachineConfig> config = sim::parseMachineFile(text, "/nonexistent", "fuzz.toml");
    if (config) {
        std::set<std::pair<uint16_t, int>> places;
        for (const sim::DriveDescription& d : config->drives) {
            fuzz::check(d.position >= 1 && d.position <= 4, "a drive off positions 1 to 4");
            fuzz::check(places.insert({d.placement.channelBase, d.placement.slot}).second, "two devices in one place");
        }
    } else {
        const std::string line = config.status().text();
        fuzz::check(line.rfind("fuzz.toml: ", 0) == 0, "a machine-file error that does not start with the file's name");
        for (char c : line)
            fuzz::check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "a machine-file error of more than one line");
    }
    return 0;
}

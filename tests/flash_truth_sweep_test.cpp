// A sweep of W over every catalogue chip on both dialects, with and without
// /U, with the OPC area taken from pwrcur.bin inside the image or outside it,
// and over a part whose erase unit is wider than its row says. Whatever the
// run ends with: status 0 leaves exactly the image (the area laid in) and
// every other byte as it was; a bank that was not named and changed is named
// by the run, which then never ends 0; a refusal leaves the flash untouched.
// A chip that is only erased whole refuses /A; it is swept without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "sim/flash_part.h"
#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t BANK = 0x10000;
constexpr uint32_t OPC_LENGTH = 0x800;

enum class Opc { None, InsideImage, OutsideImage };

struct SweepCase {
    std::string chip;
    std::string dialect;
    bool wideSectors = false;  // the erase unit is 128 KB, whatever the row says
};

void PrintTo(const SweepCase& c, std::ostream* out) { *out << c.chip << " " << c.dialect; }

std::vector<SweepCase> sweepCases() {
    std::vector<SweepCase> cases;
    for (const sim::ChipModel& model : sim::chipCatalogue()) {
        if (model.kind == sim::ChipKind::Ice) continue;
        for (const char* dialect : {"ide", "sata"}) cases.push_back({model.name, dialect});
    }
    for (const char* dialect : {"ide", "sata"}) cases.push_back({"SST39SF040", dialect, true});
    return cases;
}

// Where a run puts its image and its OPC area: banks from firstBank on, the
// area inside the first of them or in the flash's last bank, never named.
struct Layout {
    uint32_t firstBank;
    uint32_t banks;
    uint32_t opcStart;
};

// Without /A the image goes to bank 0 and the whole chip is named.
Layout layoutFor(uint32_t size, Opc opc, bool banksGiven) {
    const uint32_t flashBanks = size / BANK;
    Layout l{flashBanks >= 4 && banksGiven ? 1u : 0u, flashBanks >= 4 ? 2u : 1u, 0};
    l.opcStart = opc == Opc::InsideImage ? l.firstBank * BANK + 0xF000 : size - 0x1000;
    return l;
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
    return text;
}

// One run of the sweep: the line, what it names, and what the flash was.
struct SweepRun {
    std::string line;
    uint32_t namedStart;
    uint32_t namedEnd;
    bool chipErase;  // no /A: the whole chip is erased
    Opc opc;
    uint32_t opcStart;
};

// Checks the flash after the run against what the run says.
void checkRun(const SweepRun& r, const ToolResult& result, const Bytes& before, const Bytes& image, const Bytes& area,
              const Bytes& flash) {
    const uint32_t size = static_cast<uint32_t>(before.size());
    const bool areaAsked = r.opc != Opc::None;
    auto inArea = [&](uint32_t a) { return areaAsked && a - r.opcStart < OPC_LENGTH; };
    if (result.status == 0) {
        Bytes expected = r.chipErase ? Bytes(size, 0xFF) : before;
        std::copy(image.begin(), image.end(), expected.begin() + r.namedStart);
        if (areaAsked) std::copy(area.begin(), area.end(), expected.begin() + r.opcStart);
        EXPECT_TRUE(sameBytes(flash, expected)) << result.console;
        EXPECT_NE(result.console.find("Finished!"), std::string::npos) << result.console;
        return;
    }
    EXPECT_EQ(result.console.find("Finished!"), std::string::npos) << result.console;
    // Refused before the chip was touched: nothing changed.
    if (result.status == 3 || result.status == 4 || result.status == 242) {
        EXPECT_TRUE(sameBytes(flash, before)) << result.console;
        return;
    }
    if (r.chipErase) return;  // every bank was named
    // Every bank not named that changed (outside the area asked for) is
    // named by the run.
    for (uint32_t bank = 0; bank < size / BANK; ++bank) {
        if (bank * BANK >= r.namedStart && bank * BANK < r.namedEnd) continue;
        for (uint32_t a = bank * BANK; a < (bank + 1) * BANK; ++a) {
            if (flash[a] == before[a] || inArea(a)) continue;
            EXPECT_NE(result.console.find("bank " + std::to_string(bank) + " differs from the backup"),
                      std::string::npos)
                << "bank " << bank << " changed at " << hex(a) << "\n"
                << result.console;
            break;
        }
    }
    // The area outside the image holds what it held, or what was asked.
    if (r.opc == Opc::OutsideImage) {
        const Bytes now = slice(flash, r.opcStart, r.opcStart + OPC_LENGTH);
        EXPECT_TRUE(now == area || now == slice(before, r.opcStart, r.opcStart + OPC_LENGTH)) << result.console;
    }
}

class FlashTruthSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(FlashTruthSweep, NoStatusZeroOverAnotherFlashAndNoUnnamedBankChangedUnsaid) {
    const SweepCase& c = GetParam();
    const sim::ChipModel* model = sim::findChipModel(c.chip);
    ASSERT_NE(model, nullptr);
    const uint32_t size = model->size;
    const std::string machine = oneDrive(2, c.dialect, c.chip, c.wideSectors ? "[drive.chip]\nsector_size = 0x20000\n" : "");
    int finished = 0;

    for (const bool autoPage : {false, true}) {
        for (const Opc opc : {Opc::None, Opc::InsideImage, Opc::OutsideImage}) {
            // With /A; and without it where /A is refused (a chip erased only whole).
            for (const bool banksGiven : {true, false}) {
                const Layout at = layoutFor(size, opc, banksGiven);
                SweepRun r{"2 w ", at.firstBank * BANK, (at.firstBank + at.banks) * BANK, !banksGiven, opc, at.opcStart};
                if (c.dialect == "sata") r.line += "/SATA ";
                if (c.chip == "M25P40") r.line += "/ST ";
                if (autoPage) r.line += "/U ";
                if (opc != Opc::None) r.line += "/O " + hex(at.opcStart) + " " + hex(OPC_LENGTH) + " /F ";
                if (banksGiven) r.line += "/A" + std::to_string(at.firstBank) + " ";
                r.line += "/M fw.hex";
                SCOPED_TRACE(r.line);

                SimulatedPc pc(machine);
                const Bytes before = pc.fillFlash(size, 31);
                const Bytes image = patternBytes(at.banks * BANK, 7);
                writeText(pc.path("fw.hex"), encodeHexImage(image));
                const Bytes area = patternBytes(OPC_LENGTH, 99);
                if (opc != Opc::None) writeBytes(pc.path("pwrcur.bin"), area);

                const ToolResult result = pc.run(r.line);
                checkRun(r, result, before, image, area, pc.bytes("flash.bin"));
                if (result.status == 0) ++finished;
                if (result.status != 242) break;
            }
        }
    }
    // A wide erase unit takes a neighbour of every bank named here.
    if (!c.wideSectors) {
        EXPECT_GT(finished, 0) << "no run of the sweep wrote this chip";
    }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, FlashTruthSweep, ::testing::ValuesIn(sweepCases()), [](const auto& info) {
    std::string name = info.param.chip + (info.param.wideSectors ? "_wide_sectors_" : "_") + info.param.dialect;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

}  // namespace
}  // namespace veldrune::testing

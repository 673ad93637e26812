/*
 * Runs a traced simulated machine through port, interrupt, delay and PCI calls, then looks for
 * their lines in the trace file in order. The times come from the machine's virtual clock, so they
 * can be compared as exact text. A second test calls the line formatters directly with large
 * values and a failed read.
 */
#include "platform/tracing_platform.h"

#include <gtest/gtest.h>

#include "sim/machine.h"
#include "support/temp_dir.h"

namespace veldrune::platform {
namespace {

using testing::readText;
using testing::TempDir;

TEST(TracingPlatform, WritesEveryKindOfLineAndPassesEverythingOn) {
    TempDir dir;
    std::unique_ptr<sim::Machine> machine = sim::Machine::fromToml(
        "[[drive]]\nposition = 1\n\n[[pci]]\nvendor = 0x8086\ndevice = 0x24c4\ndevice_number = 0x1d\n"
        "function = 1\nconfig = { \"0x20\" = 0xd001 }\n",
        dir.path(), "machine.toml").value();
    TracingPlatform traced(*machine, [&machine] { return machine->nowNs(); });
    ASSERT_TRUE(traced.open((dir / "trace.txt").string()));

    traced.portWriteByte(0x1F6, 0xA0);
    traced.portReadByte(0x1F7);
    traced.disableInterrupts();
    EXPECT_FALSE(machine->interruptsEnabled());
    traced.delayMs(100);
    traced.enableInterrupts();
    PciAddress found;
    ASSERT_TRUE(traced.findPciDevice(0x8086, 0x24C4, 0, found));
    EXPECT_FALSE(traced.findPciDevice(0x8086, 0x24C2, 0, found));
    uint16_t value = 0;
    // Looks the device up again, since the failed lookup above was given the same found.
    ASSERT_TRUE(traced.findPciDevice(0x8086, 0x24C4, 0, found));
    ASSERT_TRUE(traced.readConfigWord(found, 0x20, value));
    EXPECT_EQ(value, 0xD001);
    // The trace is still open, so its lines must be pushed out before the file is read.
    traced.flush();

    const std::string text = readText(dir / "trace.txt");
    const char* expected[] = {"0.000000 out 1f6 a0\n", " in 1f7 ", "0.000002 cli\n", "0.000002 delay 100\n",
                              "0.100002 sti\n", "0.100002 pci find 8086:24c4 0 0000:00:1d.1\n",
                              "0.100002 pci find 8086:24c2 0 none\n", "0.100002 pci read 0000:00:1d.1 20 d001\n"};
    // Each search starts at the previous match, which enforces the order but lets other lines
    // stand between, such as the repeated lookup of 24c4.
    size_t at = 0;
    for (const char* line : expected) {
        size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " after " << at << " in\n" << text;
        at = found;
    }
}

TEST(TraceLines, AFailedConfigurationReadAndLongValues) {
    char line[96];
    PciAddress where;
    where.domain = 0xFFFF;
    where.bus = 0xFF;
    where.device = 0x1F;
    where.function = 7;
    // 12,345,678,901,234 ns prints as 12345.678901: seconds with six decimals, the last 234 ns
    // dropped. The null value gives fail.
    int n = formatPciReadLine(line, sizeof line, 12'345'678'901'234u, where, 0xFE, nullptr);
    EXPECT_EQ(std::string(line, static_cast<size_t>(n)), "12345.678901 pci read ffff:ff:1f.7 fe fail");
    n = formatPortLine(line, sizeof line, 0, false, true, 0xFFFF, 0xFFFF);
    EXPECT_EQ(std::string(line, static_cast<size_t>(n)), "0.000000 inw ffff ffff");
}

}  // namespace
}  // namespace veldrune::platform

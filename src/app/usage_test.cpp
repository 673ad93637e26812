/*
 * Checks the usage text byte for byte through a fake platform that collects console output in a
 * string. The test then walks through the collected text line by line to check the layout, so a
 * wrong width is reported with its line number and not only as a mismatch of the whole text.
 */
#include "app/usage.h"

#include <gtest/gtest.h>

#include <string>

namespace veldrune::app {
namespace {

// Stands in for the machine: console writes are kept, and the other overrides do nothing or return
// zero, false or an empty value. No port, clock or keyboard is touched.
class ConsoleRecorder : public platform::Platform {
public:
    std::string console;

    uint8_t portReadByte(uint16_t) override { return 0; }
    void portWriteByte(uint16_t, uint8_t) override {}
    uint16_t portReadWord(uint16_t) override { return 0; }
    void portWriteWord(uint16_t, uint16_t) override {}
    void disableInterrupts() override {}
    void enableInterrupts() override {}
    void delayMs(uint16_t) override {}
    bool keyPressed() override { return false; }
    int readKey() override { return 0; }
    bool findPciDevice(uint16_t, uint16_t, uint16_t, platform::PciAddress&) override { return false; }
    bool readConfigWord(const platform::PciAddress&, uint8_t, uint16_t&) override { return false; }
    // Appends, because printUsage writes the text in many calls; the test sees them joined in call
    // order, with nothing added between them.
    void consoleWrite(std::string_view text) override { console.append(text); }
    platform::CursorPosition getCursor() override { return {}; }
    void setCursor(const platform::CursorPosition&) override {}
    int64_t calendarTime() override { return 0; }
    std::tm localTime(int64_t) override { return {}; }
};

TEST(Usage, PrintsTheHelpTextExactly) {
    // Written out in full instead of being built from the table, so that an accidental edit there
    // fails here. The default address stands as finished digits, 1F000, which also checks the
    // formatting of that line.
    const std::string expected =
        "                                                                             \n"
        "Ex1: VELDRUNE <R|W|E|C|UW> [/C] [/O XXXXX YYYYY [/F]] [/Ax] [/T] <file list>\n"
        "         R: Read FLASH                                                       \n"
        "         W: Write FLASH                                                      \n"
        "         E: Erase FLASH                                                      \n"
        "         V: Verify FLASH with the file list (nothing is written)             \n"
        "         C: Only check FLASH & Unlock WINBOND(W29C040)                       \n"
        "        UW: UP FLASH                                                         \n"
        "        DW: DSP WRITE                                                        \n"
        "        DR: DSP READ                                                         \n"
        "        SR: Read  ICE28LF010 FLASH            SW: Write ICE28LF010 FLASH     \n"
        "       /Ax: x = Bank Number from 0 to 15.                     Default:  Bank0\n"
        "        /U: Auto Write Flash (for ZR0417 + PAGE WRITE Flash ROM only)        \n"
        "        /M: Read(Write) multi-bank data into(from) one merged file           \n"
        "        /T: Show FLASH Download Time in Write FLASH mode                     \n"
        "        /C: Check FLASH  & Unlock WINBOND(W29C040)                           \n"
        "        /O: Skip FLASH OPC Area, and OPC Area save to pwrcur.bin             \n"
        "        /F: OPC Area read from file pwrcur.bin                               \n"
        "     /SATA: SATA interface                                                   \n"
        "       /ST: ST Micron Serial FLASH                                           \n"
        "      /SST: SST Serial Flash (Default Setting)                               \n"
        " /NOBACKUP: UW goes on when the flash cannot be backed up through the drive  \n"
        "     XXXXX: Start address of FLASH OPC Area(5-digit in HEX).  Default: 1F000h\n"
        "      YYYY: Length of FLASH OPC Area(4-digit in HEX).         Maximum:  8000h\n";
    ConsoleRecorder io;
    printUsage(io);
    EXPECT_EQ(expected, io.console);

    // 24 lines (the 23 of the help text and the V line), each 77 characters
    // wide but the second (76).
    size_t start = 0;
    int line = 0;
    // Each pass handles one line: end is the position of its newline, end - start its width
    // without that newline, and the next line starts one past it. The condition assigns end before
    // the body reads it.
    for (size_t end; (end = io.console.find('\n', start)) != std::string::npos; start = end + 1) {
        ++line;
        // EXPECT_EQ lets the loop go on after a failure, so one run names every line of the wrong
        // width.
        EXPECT_EQ(line == 2 ? 76u : 77u, end - start) << "line " << line;
    }
    EXPECT_EQ(24, line);
    // After the last newline start is one past it, so equality with the size proves that the text
    // ends in a newline. Text left after it would not be counted as a line above and would show
    // only here.
    EXPECT_EQ(io.console.size(), start);
}

}  // namespace
}  // namespace veldrune::app

#include "app/usage.h"

#include "platform/console.h"

namespace veldrune::app {

namespace {

// Default OPC area start shown in the help; not the start of the current run.
constexpr unsigned long DEFAULT_OPC_START = 0x1F000UL;

}  // namespace

void printUsage(platform::Platform& io) {
    static const char* const lines[] = {
        "                                                                             \n",
        "Ex1: VELDRUNE <R|W|E|C|UW> [/C] [/O XXXXX YYYYY [/F]] [/Ax] [/T] <file list>\n",
        "         R: Read FLASH                                                       \n",
        "         W: Write FLASH                                                      \n",
        "         E: Erase FLASH                                                      \n",
        "         V: Verify FLASH with the file list (nothing is written)             \n",
        "         C: Only check FLASH & Unlock WINBOND(W29C040)                       \n",
        "        UW: UP FLASH                                                         \n",
        "        DW: DSP WRITE                                                        \n",
        "        DR: DSP READ                                                         \n",
        "        SR: Read  ICE28LF010 FLASH            SW: Write ICE28LF010 FLASH     \n",
        "       /Ax: x = Bank Number from 0 to 15.                     Default:  Bank0\n",
        "        /U: Auto Write Flash (for ZR0417 + PAGE WRITE Flash ROM only)        \n",
        "        /M: Read(Write) multi-bank data into(from) one merged file           \n",
        "        /T: Show FLASH Download Time in Write FLASH mode                     \n",
        "        /C: Check FLASH  & Unlock WINBOND(W29C040)                           \n",
        "        /O: Skip FLASH OPC Area, and OPC Area save to pwrcur.bin             \n",
        "        /F: OPC Area read from file pwrcur.bin                               \n",
        "     /SATA: SATA interface                                                   \n",
        "       /ST: ST Micron Serial FLASH                                           \n",
        "      /SST: SST Serial Flash (Default Setting)                               \n",
        " /NOBACKUP: UW goes on when the flash cannot be backed up through the drive  \n",
    };
    for (const char* line : lines) io.consoleWrite(line);
    platform::print(io, "     XXXXX: Start address of FLASH OPC Area(5-digit in HEX).  Default: %05lXh\n",
                    DEFAULT_OPC_START);
    io.consoleWrite("      YYYY: Length of FLASH OPC Area(4-digit in HEX).         Maximum:  8000h\n");
}

}  // namespace veldrune::app

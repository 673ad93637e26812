/*
 * Builds two texts from one table of option lines: the short usage text, written to the console
 * line by line, and the longer help, returned as one string for the caller to print. Both put the
 * table first and later the two OPC lines, the first of which is formatted with its default
 * address when needed. The help also trims the table's padding and adds two blocks of its own. A
 * change to the table therefore shows in both texts, while a change to those blocks shows in the
 * help alone.
 */
#include "app/usage.h"

#include <cstdio>

namespace veldrune::app {

namespace {

// Default OPC area start shown in the help; not the start of the current run.
constexpr unsigned long DEFAULT_OPC_START = 0x1F000UL;

// Blanks pad each row to 77 characters before the newline, except the "Ex1" row, which has 76. The
// usage test compares these bytes exactly, so a new or edited row needs the same padding and the
// same change in the test.
constexpr const char* const USAGE_LINES[] = {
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
// A printf format, not finished text: %05lX takes an unsigned long and pads with zeros to five
// digits, so 0x1F000 prints as 1F000 and 0x800 would print as 00800.
constexpr const char* OPC_START_LINE = "     XXXXX: Start address of FLASH OPC Area(5-digit in HEX).  Default: %05lXh\n";
constexpr const char* OPC_LENGTH_LINE = "      YYYY: Length of FLASH OPC Area(4-digit in HEX).         Maximum:  8000h\n";

// What --help adds to the usage text: the drive forms, the command and the
// options that the table leaves out, the first-argument words and root.
constexpr const char* HELP_TABLE_MORE =
    "        UR: Read FLASH through the drive's firmware (ATAPI packets, banks 0-3)\n"
    "        /B: Raw binary image files (also when the first file name holds BIN)\n"
    "     /M<n>: One file per bank for n banks: fw.hex gives fw0.hex, fw1.hex, ...\n"
    "   /DRYRUN: W, E, SW and UW show their plan (chip, erase, banks, OPC area,\n"
    "            backup, time) and stop: nothing is erased, written or saved\n"
    "        /D: W and SW erase and program only the sectors that differ from the\n"
    "            flash\n";
// The leading newline leaves an empty line between the option table and this block. The rows carry
// no padding, so they are appended without trimming.
constexpr const char* HELP_MORE =
    "\n"
    "Usage: veldrune [drive] [command] [options] <file list>\n"
    "       veldrune --help | --version | --list | --list-chips\n"
    "\n"
    "Drive, the first argument (without it the tool scans the IDE channels and\n"
    "the known PCI IDE/SATA controllers and asks which drive when several answer):\n"
    "         1: 0x1F0 master                   2: 0x1F0 slave\n"
    "         3: 0x170 master                   4: 0x170 slave\n"
    "  /dev/srN: a drive behind AHCI or USB, reached through the kernel (also\n"
    "            /dev/sgN): UR and UW only\n"
    "\n"
    "Command words and options take any letter case; without a command word the\n"
    "command is W. Options stand between the command and the file list; the last\n"
    "argument is always a file.\n"
    "\n"
    "First argument alone:\n"
    "    --help: This text                  --version: Version and commit\n"
    "    --list: The drives found: menu number, drive number, channel, port,\n"
    "            style (IDE or SATA) and the model the drive tells; changes nothing\n"
    "--list-chips: The chips of veldrune.typ: codes, size, algorithm, and what\n"
    "            the tool knows of each\n"
    "\n"
    "Run it as root: the drive's I/O ports, and /dev/srN for UR and UW, are open\n"
    "to root only. A mistake bricks a drive: read a backup (R) first.\n"
    "See veldrune(8).\n";

// Strips the blanks that stand before a final newline and keeps that newline. "ab  \n" gives
// "ab\n", and the all-blank first row of the table gives just "\n". Blanks at the start, which
// align the columns, stay.
std::string withoutTrailingBlanks(const std::string& line) {
    std::string text = line;
    const bool newline = !text.empty() && text.back() == '\n';
    // The newline has to come off first: with it still at the back, the loop below would stop at
    // once and strip nothing.
    if (newline) text.pop_back();
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return newline ? text + "\n" : text;
}

std::string opcStartLine() {
    // The finished line takes 79 bytes: 77 characters, the newline and the terminating zero.
    // snprintf would cut a text longer than 95 characters, and with it the newline at its end, so
    // a longer format needs a larger buffer.
    char line[96];
    std::snprintf(line, sizeof line, OPC_START_LINE, DEFAULT_OPC_START);
    return line;
}

}  // namespace

// The rows go out untrimmed and in table order, followed by the two OPC lines.
void printUsage(platform::Platform& io) {
    for (const char* line : USAGE_LINES) io.consoleWrite(line);
    io.consoleWrite(opcStartLine());
    io.consoleWrite(OPC_LENGTH_LINE);
}

std::string helpText() {
    std::string text;
    for (const char* line : USAGE_LINES) text += withoutTrailingBlanks(line);
    // The added options go in before the OPC lines, so that they continue the option table instead
    // of following the address notes.
    text += HELP_TABLE_MORE;
    text += opcStartLine();
    text += OPC_LENGTH_LINE;
    return text + HELP_MORE;
}

}  // namespace veldrune::app

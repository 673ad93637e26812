// Machine files: keys and their defaults, every kind of fault as one clear
// line, and what a machine keeps from one run to the next.
#include "sim/machine_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "sim/machine.h"
#include "sim/page_write_flash.h"
#include "support/sim_support.h"
#include "support/temp_dir.h"

namespace veldrune::sim {
namespace {

using veldrune::testing::readBytes;
using veldrune::testing::readText;
using veldrune::testing::sourceDir;
using veldrune::testing::TempDir;
using veldrune::testing::writeBytes;
using veldrune::testing::writeText;

// Goes through Machine::fromToml rather than parseMachineFile, so faults found while the machine
// is built are reported here as well as those of the reader. A text that is accepted gives "(no
// error)", which makes a case that should have failed show up as a plain mismatch. The label
// passed here is the "machine.toml" prefix of the expected lines.
std::string errorOf(const std::string& toml, const std::filesystem::path& dir) {
    const auto result = Machine::fromToml(toml, dir, "machine.toml");
    return result ? "(no error)" : result.status().text();
}

// A machine file and the one line it must give.
struct Case {
    // A plain C string, so the text ends at its first zero byte. Input that must contain one has
    // to be built as a std::string, as the binary case below does.
    const char* toml;
    // Compared whole with the text of the Status, so wording, number format and the missing final
    // newline are all part of what is fixed.
    const char* message;
};

// Most messages quote the value as read, and the number format depends on the key: port bases come
// back in hexadecimal (0x1E8), while byte and word values come back in decimal, so dsp_status =
// 0x173 is reported as 371 and primary = 0x10001 as 65537. A new case must follow the format of
// its key.
TEST(MachineFileErrors, EachFaultGivesOneLineNamingFileKeyAndFault) {
    TempDir dir;
    // In an I/O base, bit 0 is ignored for the address and the rest must be aligned. primary =
    // 0xE003 leaves 0xE002, which is not a multiple of 8; io_base = 0xD011 leaves 0xD010, which is
    // 16 past a multiple of 32. Ranges are compared after that step: io_base 0xE001 covers 0xE000
    // to 0xE01F and so meets the controller channel at 0xE000, and secondary = 0x1F1 lands on the
    // legacy base 0x1F0.
    const Case cases[] = {
        {"[[drive]]\nposition = 5\n", "machine.toml: drive[1].position: expected an integer from 1 to 4, got 5"},
        {"[[drive]]\nposition = 0\n", "machine.toml: drive[1].position: expected an integer from 1 to 4, got 0"},
        {"[[drive]]\nposition = \"two\"\n", "machine.toml: drive[1].position: expected an integer, got \"two\""},
        {"[[drive]]\ndialect = \"ide\"\n",
         "machine.toml: drive[1].position: missing (1 to 4: 1 = 0x1F0 master, 2 = 0x1F0 slave, 3 = 0x170 master, "
         "4 = 0x170 slave)"},
        {"[[drive]]\nposition = 1\ndialect = \"usb\"\n",
         "machine.toml: drive[1].dialect: expected \"ide\" or \"sata\", got \"usb\""},
        {"[[drive]]\nposition = 1\ndialect = 1\n", "machine.toml: drive[1].dialect: expected \"ide\" or \"sata\", got 1"},
        {"[[drive]]\nposition = 2\n[[drive]]\nposition = 2\n",
         "machine.toml: drive[2].position: position 2 is already taken by drive[1]"},
        {"[[drive]]\nposition = 3\n[[disk]]\nposition = 3\n",
         "machine.toml: disk[1].position: position 3 is already taken by drive[1]"},
        {"[[drive]]\nposition = 1\ncolour = \"red\"\n", "machine.toml: drive[1].colour: unknown key"},
        {"speed = 3\n", "machine.toml: speed: unknown key"},
        {"[drive]\nposition = 1\n", "machine.toml: drive: expected an array of tables ([[drive]]), got a table"},
        {"[[drive]]\nposition = 1\nnever_ready = \"yes\"\n",
         "machine.toml: drive[1].never_ready: expected true or false, got \"yes\""},
        {"[[drive]]\nposition = 1\nlatency_ns = 2.5\n",
         "machine.toml: drive[1].latency_ns: expected an integer, got a floating-point number"},
        {"[[drive]]\nposition = 1\ndsp_status = 0x173\n",
         "machine.toml: drive[1].dsp_status: expected an integer from 0 to 255, got 371"},
        {"[[drive]]\nposition = 1\nflash = \"XYZ123\"\n", "machine.toml: drive[1].flash: unknown chip model \"XYZ123\""},
        {"[[drive]]\nposition = 1\nflash_image = \"\"\n",
         "machine.toml: drive[1].flash_image: expected a file name, got \"\""},
        {"[[drive]]\nposition = 1\nflash_seed = \"x\"\n", "machine.toml: drive[1].flash_seed: expected an integer, got \"x\""},
        {"[[drive]]\nposition = 1\n[drive.chip]\ndecoding = \"5555\"\n",
         "machine.toml: drive[1].chip.decoding: expected \"full\", \"2aa\" or \"aaa\", got \"5555\""},
        {"[[drive]]\nposition = 1\n[drive.chip]\nsize = 0\n",
         "machine.toml: drive[1].chip.size: expected an integer from 1 to 16777216, got 0"},
        {"[[drive]]\nposition = 1\n[drive.chip]\nsize = 0x1000\nsector_size = 0x2000\n",
         "machine.toml: drive[1].chip.sector_size: larger than the chip (4096 bytes)"},
        {"[[drive]]\nposition = 1\n[drive.chip]\ndead_block = 0x100\n",
         "machine.toml: drive[1].chip.dead_block: only a chip of kind \"ice\" models this fault"},
        {"[[drive]]\nposition = 1\nflash = \"ICE28LF010\"\n[drive.chip]\ndead_block = 0x20000\n",
         "machine.toml: drive[1].chip.dead_block: beyond the chip (131072 bytes)"},
        {"[[drive]]\nposition = 1\n[drive.chip]\nvoltage = 5\n", "machine.toml: drive[1].chip.voltage: unknown key"},
        {"[[drive]]\nposition = 1\nchip = 3\n", "machine.toml: drive[1].chip: expected a table, got 3"},
        {"[[channel]]\nbase = 0x1E8\n", "machine.toml: channel[1].base: expected 0x1F0, 0x170 or a channel base of a [[controller]], got 0x1E8"},
        {"[[channel]]\nbase = 0x170\n[[channel]]\nbase = 0x170\n",
         "machine.toml: channel[2].base: this channel is already described"},
        {"[[channel]]\nbase = 0x170\nfloating = -1\n",
         "machine.toml: channel[1].floating: expected an integer from 0 to 255, got -1"},
        {"[[pci]]\nvendor = 0x8086\n", "machine.toml: pci[1].device: missing"},
        {"[[pci]]\nvendor = 0x8086\ndevice = 1\nconfig = { \"bar\" = 1 }\n",
         "machine.toml: pci[1].config.\"bar\": expected a configuration offset from 0 to 0xff as the key"},
        {"[[pci]]\nvendor = 0x8086\ndevice = 1\nconfig = { \"0x10\" = 0x10000 }\n",
         "machine.toml: pci[1].config.\"0x10\": expected an integer from 0 to 65535, got 65536"},
        {"[keyboard]\nkeys = [ { at_ms = 5 } ]\n", "machine.toml: keyboard.keys[1].key: missing"},
        {"[keyboard]\nkeys = [ { at_ms = 5, key = \"ab\" } ]\n",
         "machine.toml: keyboard.keys[1].key: expected one character or a code from 0 to 255, got \"ab\""},
        {"[keyboard]\nkeys = [ { at_ms = -1, key = 27 } ]\n",
         "machine.toml: keyboard.keys[1].at_ms: expected an integer from 0 to 1000000000000, got -1"},
        {"[keyboard]\nkeys = 27\n", "machine.toml: keyboard.keys: expected an array of { at_ms, key } tables, got 27"},
        {"epoch = \"tomorrow\"\n",
         "machine.toml: epoch: expected a date-time (2026-01-01T00:00:00Z) or seconds, got \"tomorrow\""},
        // Controllers, USB controllers and placement on a controller.
        {"[[controller]]\ndevice = 0x3149\n", "machine.toml: controller[1].vendor: missing"},
        {"[[controller]]\nvendor = 0x1106\ndevice = 0x3149\nprimary = 0xE003\n",
         "machine.toml: controller[1].primary: expected 0 or an I/O base aligned to 8 (bit 0 may be set), got 0xE003"},
        {"[[controller]]\nvendor = 0x1106\ndevice = 0x3149\nsecondary = 0x1F1\n",
         "machine.toml: controller[1].secondary: ports 0x1F0 to 0x1F7 overlap those of the legacy channel 0x1F0"},
        {"[[controller]]\nvendor = 0x1106\ndevice = 0x3149\nprimary = 0x10001\n",
         "machine.toml: controller[1].primary: expected an integer from 0 to 65535, got 65537"},
        {"[[controller]]\nvendor = 0x1106\ndevice = 0x3149\nchannels = 2\n", "machine.toml: controller[1].channels: unknown key"},
        {"[[controller]]\nvendor = 1\ndevice = 2\nprimary = 0xE001\n[[usb]]\ndevice = 0x24C4\nio_base = 0xE001\n"
         "device_number = 1\n",
         "machine.toml: usb[1].io_base: ports 0xE000 to 0xE01F overlap those of controller[1].primary"},
        {"[[usb]]\ndevice = 0x24C4\n",
         "machine.toml: usb[1].io_base: missing (the I/O base address register at 0x20, e.g. 0xD001)"},
        {"[[usb]]\ndevice = 0x24C4\nio_base = 0xD011\n",
         "machine.toml: usb[1].io_base: expected an I/O base aligned to 32 (bit 0 may be set), got 0xD011"},
        {"[[usb]]\ndevice = 0x24C4\nio_base = 0xD001\n[[pci]]\nvendor = 1\ndevice = 2\n",
         "machine.toml: pci[1]: PCI address 0000:00:00.0 is already taken by usb[1] (give device_number, bus or function)"},
        {"[[pci]]\nvendor = 1\ndevice = 2\nunreadable = [0x100]\n",
         "machine.toml: pci[1].unreadable[1]: expected a configuration offset from 0 to 0xff, got 256"},
        {"[[pci]]\nvendor = 1\ndevice = 2\nunreadable = 16\n",
         "machine.toml: pci[1].unreadable: expected an array of configuration offsets, got 16"},
        {"[[drive]]\nposition = 1\ncontroller = 1\n", "machine.toml: drive[1].controller: there is no [[controller]] to place it on"},
        {"[[controller]]\nvendor = 1\ndevice = 2\n[[disk]]\nposition = 1\ncontroller = 2\n",
         "machine.toml: disk[1].controller: expected an integer from 1 to 1, got 2"},
        {"[[controller]]\nvendor = 1\ndevice = 2\nprimary = 0xE001\n[[drive]]\nposition = 2\ncontroller = 1\n"
         "[[disk]]\nposition = 2\ncontroller = 1\n",
         "machine.toml: disk[1].position: position 2 of controller[1] is already taken by drive[1]"},
        // A legacy-mode controller's channels are the legacy channels.
        {"[[controller]]\nvendor = 1\ndevice = 2\n[[drive]]\nposition = 3\n[[disk]]\nposition = 3\ncontroller = 1\n",
         "machine.toml: disk[1].position: position 3 is already taken by drive[1]"},
        {"[[drive]]\nposition = 1\nreset_busy_ms = -5\n",
         "machine.toml: drive[1].reset_busy_ms: expected an integer from 0 to 3600000, got -5"},
        {"[[channel]]\nbase = 0x170\nshadow = 1\n", "machine.toml: channel[1].shadow: expected true or false, got 1"},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run lists every
    // message that changed. The TOML text is added because the table entries have no names.
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf(c.toml, dir.path()), c.message) << c.toml;
    }
    const std::string syntax = errorOf("[[drive]]\nposition = 1\nposition = 2\n", dir.path());
    EXPECT_EQ(syntax.rfind("machine.toml: line 3, column ", 0), 0u) << syntax;
    EXPECT_EQ(syntax.find('\n'), std::string::npos) << syntax;
    const std::string binary = errorOf(std::string("[[drive]]\n") + '\0' + "\xff\xfe = 1\n", dir.path());
    EXPECT_EQ(binary.rfind("machine.toml: line 2", 0), 0u) << binary;
}

// A file with several faults names the one met first in reading order: the
// tables in a fixed order, the keys of each in a fixed order, and a check
// between tables or keys once what it needs has been read.
TEST(MachineFileErrors, OfTwoFaultsTheFirstInReadingOrderIsNamed) {
    TempDir dir;
    // The order tested is that of the reader, which can differ from the order in the text. With
    // size 0x1000, sector_size 0x2000 and byte_load_window_us = -1, the window is named, because
    // the two sizes are compared only after it has been read; with a bad dead_block in its place,
    // the size comparison comes first. The last two cases differ too: a drive array is checked for
    // non-table entries up front, while keyboard.keys is read entry by entry, so the bad at_ms of
    // entry 1 precedes the 3 in entry 2.
    const Case cases[] = {
        // A channel's ports are claimed as soon as its register is read.
        {"[[controller]]\nvendor = 1\ndevice = 2\nprimary = 0x1F1\nsecondary = 0x10001\n",
         "machine.toml: controller[1].primary: ports 0x1F0 to 0x1F7 overlap those of the legacy channel 0x1F0"},
        {"[[controller]]\nvendor = 1\ndevice = 0x10000\nprimary = 0x1F1\n",
         "machine.toml: controller[1].device: expected an integer from 0 to 65535, got 65536"},
        {"[[controller]]\nvendor = 1\ndevice = 2\nprimary = 0x1F1\n[[drive]]\nposition = 9\n",
         "machine.toml: controller[1].primary: ports 0x1F0 to 0x1F7 overlap those of the legacy channel 0x1F0"},
        // A position is taken once the whole drive has been read.
        {"[[drive]]\nposition = 2\n[[drive]]\nposition = 2\n[[drive]]\nposition = 3\ndialect = \"usb\"\n",
         "machine.toml: drive[2].position: position 2 is already taken by drive[1]"},
        {"[[drive]]\nposition = 2\n[[drive]]\nposition = 2\n[drive.chip]\nsize = 0\n",
         "machine.toml: drive[2].chip.size: expected an integer from 1 to 16777216, got 0"},
        {"[[drive]]\nposition = 2\n[[disk]]\nposition = 2\n[[channel]]\nbase = 0x1E8\n",
         "machine.toml: disk[1].position: position 2 is already taken by drive[1]"},
        // The controller a drive names is looked up right after its position.
        {"[[drive]]\nposition = 1\ncontroller = \"x\"\ndialect = \"usb\"\n",
         "machine.toml: drive[1].controller: there is no [[controller]] to place it on"},
        {"[[controller]]\nvendor = 1\ndevice = 2\n[[drive]]\nposition = 1\ncontroller = \"x\"\ndialect = \"usb\"\n",
         "machine.toml: drive[1].controller: expected an integer, got \"x\""},
        // A chip's sector size is held against its size before the dead block is read.
        {"[[drive]]\nposition = 1\n[drive.chip]\nsize = 0x1000\nsector_size = 0x2000\ndead_block = \"x\"\n",
         "machine.toml: drive[1].chip.sector_size: larger than the chip (4096 bytes)"},
        {"[[drive]]\nposition = 1\n[drive.chip]\nsize = 0x1000\nsector_size = 0x2000\nbyte_load_window_us = -1\n",
         "machine.toml: drive[1].chip.byte_load_window_us: expected an integer from 0 to 3600000000, got -1"},
        {"[[drive]]\nposition = 1\n[drive.chip]\ndead_block = 0x100\n[drive.packet]\nbusy_ms = -1\n",
         "machine.toml: drive[1].chip.dead_block: only a chip of kind \"ice\" models this fault"},
        // A channel is looked up as soon as its base is read.
        {"[[channel]]\nbase = 0x1E8\nfloating = -1\n",
         "machine.toml: channel[1].base: expected 0x1F0, 0x170 or a channel base of a [[controller]], got 0x1E8"},
        // PCI addresses are compared once every [[pci]] table has been read.
        {"[[usb]]\ndevice = 1\nio_base = 0xD001\n[[pci]]\nvendor = 1\ndevice = 2\n[[pci]]\nvendor = 1\n",
         "machine.toml: pci[2].device: missing"},
        {"[[usb]]\ndevice = 1\nio_base = 0xD001\n[[pci]]\nvendor = 1\ndevice = 2\n[keyboard]\nesc_after_ms = -1\n",
         "machine.toml: pci[1]: PCI address 0000:00:00.0 is already taken by usb[1] (give device_number, bus or function)"},
        // Every table of a section is looked at before any of them is read.
        {"drive = [{ position = 9 }, 3]\n", "machine.toml: drive[2]: expected a table, got 3"},
        {"[keyboard]\nkeys = [{ at_ms = -1, key = 1 }, 3]\n",
         "machine.toml: keyboard.keys[1].at_ms: expected an integer from 0 to 1000000000000, got -1"},
    };
    // A reordering of the reader's checks can leave the single-fault cases passing and still
    // change which line a user sees first; this loop is what notices it.
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.toml, dir.path()), c.message) << c.toml;
}

// Characters beyond ASCII are handed to the TOML parser only inside one-line
// strings and comments: elsewhere it reaches undefined behaviour on some of them.
TEST(MachineFileErrors, CharactersBeyondAsciiOnlyInOneLineStringsAndComments) {
    TempDir dir;
    // The escapes spell UTF-8 bytes: C3 A9 is one character of two bytes. The strings are split
    // into kinds of place where such a character is refused, and the third one matters most for a
    // scanner that tracks quotes, since a quote after a bare x must not be taken as the start of a
    // string.
    const char* refused[] = {
        "[[drive]]\nposition = 2 \xc3\xa9\n",          // after a value
        "f=-'\xef\xbb\xbep(r%",                           // in a bad number (found by the fuzzer)
        "a = x=\"\xc3\xa9\"\n",                          // a quote inside a bad value starts no string
        "a = \"\"\"x\\\n  \xc3\xa9\"\"\"\n",           // in a multi-line string
        "\xc3\xa9 = 1\n",                                 // in a key
    };
    for (const char* toml : refused) {
        const std::string error = errorOf(toml, dir.path());
        // Only the "line" prefix is required here, so the refusal may come from the check for such
        // characters or from the TOML parser, as long as it gives a place in the file.
        EXPECT_EQ(error.rfind("machine.toml: line ", 0), 0u) << toml << " -> " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    // Columns count from 1: "position = 2 " takes up columns 1 to 13, so the character starts at
    // 14. Here the wording is checked as well, which ties this refusal to the check made for
    // characters beyond ASCII.
    EXPECT_NE(errorOf("[[drive]]\nposition = 2 \xc3\xa9\n", dir.path())
                  .find("line 2, column 14: a character beyond ASCII outside a one-line string or a comment"),
              std::string::npos);
    // A file name with such characters, and a comment: the machine is built.
    const std::string good = "# Jürgen's drive \xc3\xa9\n[[drive]]\nposition = 2 # \xc3\xa9\n"
                             "flash_image = \"j\xc3\xbcrgen.bin\"\n";
    // errorOf calls no save(), yet the image exists afterwards: opening a machine creates a
    // missing image file. The next line then shows that the bytes of the name reached the file
    // system unchanged.
    EXPECT_EQ(errorOf(good, dir.path()), "(no error)");
    EXPECT_TRUE(std::filesystem::exists(dir / "j\xc3\xbcrgen.bin"));
}

// Position 4 is the slave of the legacy channel 0x170. The expected values pin the defaults that a
// machine file relies on when it leaves a key out, so changing one changes the meaning of existing
// files.
TEST(MachineFile, DefaultsOfADriveWithOnlyAPosition) {
    TempDir dir;
    auto m = Machine::fromToml("[[drive]]\nposition = 4\n", dir.path(), "machine.toml").value();
    // drive() takes a position from 1 to 4 and gives a null pointer for an empty one, so callers
    // must test the result before using it.
    for (int p : {1, 2, 3}) EXPECT_EQ(m->drive(p), nullptr);
    OpticalDrive* d = m->drive(4);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->flash().model().name, "SST39SF040");
    EXPECT_EQ(d->config().dialect, Dialect::Ide);
    EXPECT_EQ(d->config().dspStatus, 0x70);
    EXPECT_EQ(d->config().notReadyStatus, 0x50);
    EXPECT_FALSE(d->config().neverReady);
    EXPECT_FALSE(d->inDebugMode());
    const auto& cells = d->flash().cells();
    // Without an image or a seed the two memories start differently: the flash is erased, which
    // reads 0xFF, and the DSP memory is zero.
    EXPECT_TRUE(std::all_of(cells.begin(), cells.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(d->dsp().begin(), d->dsp().end(), [](uint8_t b) { return b == 0x00; }));
    // Channels are counted from 0 here, unlike drive positions: 0 is 0x1F0 and 1 is 0x170, the
    // channel this drive sits on. No [[channel]] table describes it, so it has the default of
    // ChannelSettings.
    EXPECT_EQ(m->channel(1).floating(), 0x7F);
    // The default path is the label with ".state" added, inside the base folder. It is only a name
    // at this point; the empty folder checked below shows that building the machine does not
    // create the file.
    EXPECT_EQ(m->stateFile(), dir / "machine.toml.state");
    // Nothing is written without image keys.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The dialect, both status bytes, never_ready and the floating value are set to something other
// than the defaults checked in the test above. A key that was accepted but not handed on to the
// drive or channel would therefore fail here.
TEST(MachineFile, ControllerKeysReachTheDrive) {
    TempDir dir;
    auto m = Machine::fromToml(R"(
        [[drive]]
        position = 3
        dialect = "sata"
        dsp_status = 0x73
        never_ready = true
        not_ready_status = 0x58
        latency_ns = 123
        serial_read_ns = 456
        reset_leaves_debug = true
        dsp_read_only = true
        [[channel]]
        base = 0x170
        floating = 0x00
    )", dir.path(), "machine.toml").value();
    const DriveConfig& c = m->drive(3)->config();
    EXPECT_EQ(c.dialect, Dialect::Sata);
    EXPECT_EQ(c.dspStatus, 0x73);
    EXPECT_TRUE(c.neverReady);
    EXPECT_EQ(c.notReadyStatus, 0x58);
    EXPECT_EQ(c.latencyNs, 123u);
    EXPECT_EQ(c.serialReadNs, 456u);
    EXPECT_TRUE(c.resetLeavesDebug);
    EXPECT_TRUE(c.dspReadOnly);
    // Channel 1 is the one at base 0x170. Channel 0 must keep 0x7F, which shows that a [[channel]]
    // table changes only the channel it names.
    EXPECT_EQ(m->channel(1).floating(), 0x00);
    EXPECT_EQ(m->channel(0).floating(), 0x7F);
}

TEST(MachineFile, ChipTableOverridesTheNamedModel) {
    TempDir dir;
    // In TOML a [drive.chip] table belongs to the last [[drive]] before it, so the three chip
    // tables go to three drives. The positions are out of order on purpose of lookup: drive()
    // finds a drive by its position, not by its place in the file.
    auto m = Machine::fromToml(R"(
        [[drive]]
        position = 1
        flash = "W29C040"
        [drive.chip]
        boot_blocks_locked = true
        [[drive]]
        position = 3
        flash = "W29C040"
        [drive.chip]
        high_boot_block_locked = true
        [[drive]]
        position = 2
        [drive.chip]
        name = "odd part"
        manufacturer = 0x12
        device = 0x34
        size = 0x40000
        decoding = "aaa"
        device_at_two = true
        extra_id_bytes = [[4, 0x7F], [12, 0x8C]]
    )", dir.path(), "machine.toml").value();
    // protectionQuery is not set in the file, so it can only come from the named W29C040: the
    // table changes single fields and leaves the others. boot_blocks_locked also leaves the
    // separate flag for the high block false.
    const ChipModel& w = m->drive(1)->flash().model();
    EXPECT_EQ(w.name, "W29C040");
    EXPECT_TRUE(w.bootBlocksLocked);
    EXPECT_TRUE(w.protectionQuery);
    EXPECT_FALSE(w.highBootBlockLocked);
    // The lock state of the low block is asked of the page-write chip, not of the model, hence the
    // cast. As a cast to a reference it throws std::bad_cast if W29C040 is built as another class,
    // so the test fails instead of reading a wrong object. Locking the high block must leave the
    // low one open.
    auto& high = dynamic_cast<PageWriteFlash&>(m->drive(3)->flash());
    EXPECT_FALSE(high.lowBootBlockLocked());
    EXPECT_TRUE(high.highBootBlockLocked());
    // This drive has no flash key, so its table is applied on top of DEFAULT_CHIP even though
    // name, IDs and size are all replaced.
    const ChipModel& odd = m->drive(2)->flash().model();
    EXPECT_EQ(odd.name, "odd part");
    EXPECT_EQ(odd.manufacturer, 0x12);
    EXPECT_EQ(odd.device, 0x34);
    EXPECT_EQ(odd.size, 0x40000u);
    EXPECT_EQ(odd.decoding, Decoding::MaskAAA);
    EXPECT_TRUE(odd.deviceAtTwo);
    // The pairs keep the order of the file. The extra parentheses are needed because the commas
    // inside the braces would otherwise split the macro's arguments.
    EXPECT_EQ(odd.extraIdBytes, (std::vector<std::pair<uint32_t, uint8_t>>{{4, 0x7F}, {12, 0x8C}}));
    EXPECT_EQ(odd.sectorSize, 0x1000u);  // kept from SST39SF040
    // The storage must follow the overridden size, 0x40000 (262144) bytes, and not the 0x80000 of
    // the chip the model started from.
    EXPECT_EQ(m->drive(2)->flash().cells().size(), 0x40000u);
}

// --- files ---

class Persistence : public ::testing::Test {
protected:
    // Only the machine file is written, so the first open() in a test meets no images and no state
    // file unless the test puts them there. The drive is at position 2 but is the first table,
    // which is why messages call it drive[1].
    void SetUp() override {
        writeText(dir / "machine.toml", R"(
            [[drive]]
            position = 2
            flash_image = "flash.bin"
            dsp_image = "dsp.bin"
        )");
    }
    // Reads the machine file, the images and the state file afresh from dir, so a second call in a
    // test plays the part of the next run. It also creates missing images, which some tests use by
    // dropping the result.
    std::unique_ptr<Machine> open() { return Machine::fromFile(dir / "machine.toml").value(); }
    std::string openError() {
        const auto result = Machine::fromFile(dir / "machine.toml");
        return result ? "(no error)" : result.status().text();
    }
    // Machine::fromFile names the file by its full path in messages, where the fromToml tests
    // above see just the label they passed in.
    std::string label() const { return (dir / "machine.toml").string(); }
    // GoogleTest builds a new fixture object for every test, so files left by one test do not
    // reach another.
    TempDir dir;
};

TEST_F(Persistence, MissingImagesAreCreatedErasedAndZeroed) {
    open();
    const auto flash = readBytes(dir / "flash.bin");
    // ASSERT stops the test on a wrong size; all_of is true for an empty range, so the check for
    // 0xFF would otherwise pass on an empty file.
    ASSERT_EQ(flash.size(), 0x80000u);
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(readBytes(dir / "dsp.bin"), std::vector<uint8_t>(24576, 0x00));
}

TEST_F(Persistence, SeededFlashIsDeterministic) {
    // A new folder for each call is what makes this a test of the seed: in a shared folder the
    // second call would find the first image and reuse it.
    auto contents = [](const std::string& seed) {
        TempDir d;
        writeText(d / "m.toml", "[[drive]]\nposition = 1\nflash_image = \"f.bin\"\nflash_seed = " + seed + "\n");
        Machine::fromFile(d / "m.toml").value();
        return readBytes(d / "f.bin");
    };
    const auto a = contents("7");
    EXPECT_EQ(a.size(), 0x80000u);
    EXPECT_EQ(a, contents("7"));
    EXPECT_NE(a, contents("8"));
    EXPECT_GT(std::count(a.begin(), a.end(), 0xFF), 0);
    // The bounds tell random-looking contents from an erased chip. Evenly spread bytes would hold
    // 0xFF about 524288 / 256 = 2048 times, well under the limit of 8192, while an erased chip
    // would hold it 524288 times.
    EXPECT_LT(std::count(a.begin(), a.end(), 0xFF), 0x80000 / 64);
    // An existing image wins over the seed.
    TempDir d;
    writeBytes(d / "f.bin", std::vector<uint8_t>(0x80000, 0x42));
    writeText(d / "m.toml", "[[drive]]\nposition = 1\nflash_image = \"f.bin\"\nflash_seed = 7\n");
    EXPECT_EQ(Machine::fromFile(d / "m.toml").value()->drive(1)->flash().cells()[0], 0x42);
}

// The sizes must match exactly, in both directions: 1000 bytes are too few for the flash, and
// 24577 are one too many for the DSP memory. Nothing is padded or cut.
TEST_F(Persistence, ImageOfTheWrongSizeIsRefused) {
    writeBytes(dir / "flash.bin", std::vector<uint8_t>(1000, 0));
    EXPECT_EQ(openError(), label() + ": drive[1].flash_image: " + (dir / "flash.bin").string() +
                               " holds 1000 bytes, the chip SST39SF040 has 524288");
    // The flash image gets its right size back first, since otherwise its own fault could be the
    // one reported and the DSP check would not be reached.
    writeBytes(dir / "flash.bin", std::vector<uint8_t>(0x80000, 0));
    writeBytes(dir / "dsp.bin", std::vector<uint8_t>(24577, 0));
    EXPECT_EQ(openError(), label() + ": drive[1].dsp_image: " + (dir / "dsp.bin").string() +
                               " holds 24577 bytes, the DSP memory has 24576");
}

TEST_F(Persistence, SaveKeepsFlashDspAndDebugModeForTheNextRun) {
    {
        auto m = open();
        // Written straight into the cell array, past the chip's command sequences, because the
        // test is about saving and not about programming.
        m->drive(2)->flash().cells()[0x12345] = 0x5A;
        // The tool works through the ports of channel 0x1F0. In the ATA device register bit 4
        // selects the slave, and 0xB0 has it set, which matches position 2.
        testing::Tool t{*m, 0x1F0, 0xB0};
        t.enter(0x7E);
        t.ideWrite(0x2001, 0xC3);  // a DSP byte written through the window
        // Saved while the drive is still in debug mode, without t.leave(), so that the open window
        // has to go into the state file.
        m->save();
    }
    EXPECT_EQ(readBytes(dir / "flash.bin")[0x12345], 0x5A);
    EXPECT_EQ(readBytes(dir / "dsp.bin")[0x2001], 0xC3);
    EXPECT_EQ(readText(dir / "machine.toml.state"),
              "# Simulated drive state: drive <position> <ata|flash|dsp> [controller <n>]\ndrive 2 dsp\n");
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    {
        // The second run finds the controller still in debug mode.
        auto m = open();
        // Checked before any port access of this run, so the window can only have come from the
        // state file.
        EXPECT_EQ(m->drive(2)->window(), DebugWindow::Dsp);
        testing::Tool t{*m, 0x1F0, 0xB0};
        // Offset 6 is the device register and selects the slave; offset 7 then reads that drive's
        // status. The expected 0x70 is the default dsp_status, and the byte read next shows that
        // the DSP image was loaded too.
        t.out(6, 0xB0);
        EXPECT_EQ(t.in(7), 0x70);
        EXPECT_EQ(t.ideRead(0x2001), 0xC3);
        t.leave();
        m->save();
    }
    // A drive back in normal mode keeps its line with "ata" instead of being dropped, and the file
    // is rewritten, not appended to.
    EXPECT_EQ(readText(dir / "machine.toml.state"),
              "# Simulated drive state: drive <position> <ata|flash|dsp> [controller <n>]\ndrive 2 ata\n");
    EXPECT_FALSE(open()->drive(2)->inDebugMode());
}

TEST_F(Persistence, ASaveThatCannotWriteAFileNamesItAndKeepsWhatWasWritten) {
    auto m = open();
    // A marker that lives only in memory: whether it reaches dsp.bin tells how far a save got.
    m->drive(2)->dsp()[0] = 0x77;
    // A folder in the image's place cannot be replaced, not even by root.
    std::filesystem::remove(dir / "flash.bin");
    // The inner folder keeps flash.bin from being empty, so neither a rename over it nor the
    // removal of an empty folder can clear the way.
    std::filesystem::create_directories(dir / "flash.bin" / "in");
    const base::Status saved = m->save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.text().rfind(label() + ": drive[1].flash_image: ", 0), 0u) << saved.text();
    EXPECT_EQ(saved.text().find('\n'), std::string::npos) << saved.text();
    EXPECT_NE(readBytes(dir / "dsp.bin")[0], 0x77);  // the save stopped at the first file
    std::filesystem::remove_all(dir / "flash.bin");
    // The failed save left the machine usable: once the obstacle is gone, the same object writes
    // both images, including the DSP byte held back before.
    EXPECT_TRUE(m->save());
    EXPECT_EQ(readBytes(dir / "dsp.bin")[0], 0x77);
}

TEST_F(Persistence, StateFileIsReadStrictly) {
    // Comment lines, blank lines and a CRLF ending are accepted. The line for drive 4 is well
    // formed but matches no drive of this machine, which is not a fault; a position outside 1 to
    // 4, such as the 9 below, is.
    writeText(dir / "machine.toml.state", "# comment\n\ndrive 2 flash\r\ndrive 4 dsp\n");
    EXPECT_EQ(open()->drive(2)->window(), DebugWindow::Flash);  // drive 4 is gone: forgotten
    // The bad lines cover a missing or unknown mode, a position out of range, a wrong first word,
    // trailing words, and a controller without a number or with 0, since controllers count from 1.
    for (const char* bad : {"drive 2\n", "drive 2 usb\n", "drive 9 dsp\n", "disk 2 dsp\n", "drive 2 dsp x\n",
                            "drive 2 dsp controller\n", "drive 2 dsp controller 0\n", "drive 2 dsp controller 1 x\n"}) {
        writeText(dir / "machine.toml.state", std::string("# ok\n") + bad);
        EXPECT_EQ(openError(), (dir / "machine.toml.state").string() +
                                   ": line 2: expected \"drive <1-4> <ata|flash|dsp> [controller <n>]\"")
            << bad;
    }
}

TEST_F(Persistence, PathsAreTakenFromTheMachineFilesFolder) {
    std::filesystem::create_directory(dir / "sub");
    writeText(dir / "sub" / "drive.toml",
              "state_file = \"run/state.txt\"\n[[drive]]\nposition = 1\nflash_image = \"img/f.bin\"\n");
    // The image folder has to exist beforehand: opening creates a missing file but not its
    // folders, as the next test shows.
    std::filesystem::create_directories(dir / "sub" / "img");
    std::filesystem::create_directories(dir / "sub" / "run");
    auto m = Machine::fromFile(dir / "sub" / "drive.toml").value();
    EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "img" / "f.bin"));
    // The image is there after opening, while the state file is looked for only after save().
    m->save();
    EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "run" / "state.txt"));
}

TEST_F(Persistence, UnreadableFilesAreNamed) {
    const auto missing = dir / "nowhere.toml";
    const auto result = Machine::fromFile(missing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.status().text().rfind(missing.string() + ": cannot read the machine file", 0), 0u)
        << result.status().text();
    // The image does not exist, so opening tries to create it, and the missing folder makes that a
    // write fault. The message names the key that gave the path, not just the path.
    writeText(dir / "machine.toml", "[[drive]]\nposition = 1\nflash_image = \"no/such/folder/f.bin\"\n");
    const std::string error = openError();
    EXPECT_EQ(error.rfind(label() + ": drive[1].flash_image: cannot write ", 0), 0u) << error;
}

// --- the shipped examples ---

TEST(MachineFileExamples, EveryExampleBuilds) {
    const auto examples = sourceDir() / "examples";
    ASSERT_TRUE(std::filesystem::is_directory(examples));
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(examples)) {
        if (entry.path().extension() != ".toml") continue;
        ++count;
        // The example is copied to a folder of its own because opening it may create images beside
        // the machine file, which must not land in the source tree or be shared between examples.
        TempDir dir;
        std::filesystem::copy_file(entry.path(), dir / entry.path().filename().string());
        const auto result = Machine::fromFile(dir / entry.path().filename().string());
        EXPECT_TRUE(result) << entry.path() << ": " << result.status().text();
    }
    // Keeps the test from passing on a folder where the loop found nothing. The next test loads
    // four examples by name.
    EXPECT_GE(count, 4);
}

TEST(MachineFileExamples, TypicalSetups) {
    // The caller owns the folder and declares it before the machine, so it outlives the machine
    // that load returns.
    auto load = [](const std::string& name, TempDir& dir) {
        std::filesystem::copy_file(sourceDir() / "examples" / name, dir / name);
        return Machine::fromFile(dir / name).value();
    };
    {
        TempDir dir;
        auto m = load("default.toml", dir);
        ASSERT_NE(m->drive(2), nullptr);
        EXPECT_EQ(m->drive(2)->config().dialect, Dialect::Ide);
        EXPECT_EQ(m->drive(2)->flash().model().name, "SST39SF040");
        const auto& cells = m->drive(2)->flash().cells();
        // At least one byte must differ from 0xFF, so this example starts with contents to read
        // and not with an erased chip.
        EXPECT_FALSE(std::all_of(cells.begin(), cells.end(), [](uint8_t b) { return b == 0xFF; }));
    }
    {
        TempDir dir;
        auto m = load("sata.toml", dir);
        int sata = 0;
        // Goes over the positions instead of fixing one, so the example may place its drive
        // anywhere; the null test skips empty positions. The count still demands exactly one SATA
        // drive.
        for (int p = 1; p <= 4; ++p)
            if (m->drive(p) && m->drive(p)->config().dialect == Dialect::Sata) ++sata;
        EXPECT_EQ(sata, 1);
    }
    {
        TempDir dir;
        auto m = load("serial.toml", dir);
        bool serial = false;
        for (int p = 1; p <= 4; ++p) serial = serial || (m->drive(p) && m->drive(p)->serialFlash());
        EXPECT_TRUE(serial);
    }
    {
        TempDir dir;
        auto m = load("hung.toml", dir);
        bool hung = false;
        for (int p = 1; p <= 4; ++p) hung = hung || (m->drive(p) && m->drive(p)->config().neverReady);
        EXPECT_TRUE(hung);
        // Checks both sides of the moment the scripted key arrives: nothing after 499 ms of
        // simulated time, and a key once the total is 500 ms. Code 27 is Esc in ASCII.
        m->delayMs(499);
        EXPECT_FALSE(m->keyPressed());
        m->delayMs(1);
        EXPECT_TRUE(m->keyPressed());
        EXPECT_EQ(m->readKey(), 27);
    }
}

}  // namespace
}  // namespace veldrune::sim

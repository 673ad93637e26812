// Programming one block in each of the six modes, against the simulated
// chips: what reaches the flash, the sums, the cursor, the retries and their
// messages, and the register sequences.
#include "flash/program.h"

#include <gtest/gtest.h>

#include "base/error_code.h"
#include "support/flash_support.h"
#include "support/link_support.h"

namespace veldrune::flash {
namespace {

using link::test::Bench;
using link::test::BusCycle;
using link::test::machineToml;
using link::test::RecordingFlash;
using test::bankBytes;
using test::cellRange;
using test::fillBank;
using test::identified;
using test::sum16;

// Nanoseconds in a millisecond, to compare against the machine's nowNs() clock.
constexpr uint64_t MS = 1'000'000;

// The caller's side of programFlashBlock: the options, the offset in the bank
// of the page it hands in, the run's retry count and the block's sum.
struct Caller {
    FlashOptions options;
    // Kept in step with the flash address by hand: at equals the low 16 bits of the address passed
    // to program(), or the byte compared is not the byte written.
    uint32_t at = 0;
    uint32_t retryCount = 0;
    uint16_t sum = 0;

    // Cuts one page out of the bank at the offset at, so at + pageSize must stay within the bank.
    // The retries add up over calls, as a run would count them, while the sum is replaced by that
    // of the latest block.
    bool program(link::Link& link, const FlashState& flash, const std::vector<uint8_t>& bank, uint32_t address) {
        const ProgramResult block =
            programFlashBlock(link, flash, options, std::span(bank).subspan(at, flash.pageSize), address);
        retryCount += block.retries;
        sum = block.sum;
        return block.done;
    }
};

// One row of the mode table. The algorithm, the dialect and autoPage choose the branch in
// programFlashBlock. The image offset is slot * 0x8000 + offset and has to match the low 16 bits
// of address: 0x2FF80 goes with slot 1 and offset 0x7F80, since 0x8000 + 0x7F80 = 0xFF80.
struct ModeCase {
    const char* name;
    const char* chip;
    const char* dialect;
    uint16_t algorithm;
    uint32_t pageSize;
    bool autoPage;
    uint32_t address;
    uint8_t slot;
    uint32_t offset;
};

class ProgramMode : public ::testing::TestWithParam<ModeCase> {};

// Runs one mode on an erased chip without faults, so the first attempt has to succeed. The cells,
// the sum and both neighbours of the block are checked directly in the simulated part, which keeps
// the result independent of the read-back in the code under test.
TEST_P(ProgramMode, WritesABlockThatReadsBackEqual) {
    const ModeCase& c = GetParam();
    // The link style has to agree with the dialect of the simulated drive, because
    // programFlashBlock picks the page write and the verify mode by link.sataStyle.
    const uint8_t sataStyle = std::string(c.dialect) == "sata" ? 1 : 0;
    Bench bench(machineToml(1, c.dialect, c.chip), 1, sataStyle);
    bench.openFlashWindow();
    sim::FlashPart& part = bench.drive().flash();
    FlashState flash = identified(c.chip, c.algorithm, c.pageSize);
    std::vector<uint8_t> bank(0x10000, 0xFF);
    Caller caller;
    fillBank(bank, c.address);
    caller.at = c.slot * 0x8000u + c.offset;
    caller.options.autoPageWrite = c.autoPage;

    ASSERT_TRUE(caller.program(bench.link, flash, bank, c.address)) << bench.machine().console();
    std::vector<uint8_t> image;
    image = bankBytes(bank, c.slot, c.offset, c.pageSize);
    EXPECT_EQ(cellRange(part, c.address, c.pageSize), image);
    EXPECT_EQ(caller.sum, sum16(image));
    // Nothing beside the block changed.
    EXPECT_EQ(part.cells()[c.address - 1], 0xFF);
    // The modulo covers a block that ends at the top of the chip: for 0x7FF80 with 128 bytes the
    // next address is 0x80000, which wraps to cell 0 on a 512 KB part.
    EXPECT_EQ(part.cells()[(c.address + c.pageSize) % part.cells().size()], 0xFF);
    // Failed page verifies are not part of this count. They show up as "www fail" lines instead,
    // so the empty console is needed as well to prove that one attempt was enough.
    EXPECT_EQ(caller.retryCount, 0u);
    EXPECT_EQ(bench.machine().console(), "");
}

// Several addresses are edge cases. 0x2FF80 + 128 and 0x1FF00 + 256 end exactly on a 64 KB
// boundary, where an address just past the page already belongs to the next bank. The serial rows
// take two and thirty-two rounds of the 2,048-byte loop, and one of them uses the SATA dialect
// because WRT_SERIAL does not look at the link style.
INSTANTIATE_TEST_SUITE_P(
    Modes, ProgramMode,
    ::testing::Values(
        // Bank 3: the read-back must not take its bank from the page length.
        ModeCase{"AutoPageWrite", "W29C040", "ide", WRT_ATMEL, 256, true, 0x30100, 0, 0x100},
        ModeCase{"PageWriteSataStyle", "W29C020", "sata", WRT_ATMEL, 128, false, 0x2FF80, 1, 0x7F80},
        ModeCase{"PageWriteIdeStyleEndingAtABankBoundary", "AT29C040A", "ide", WRT_ATMEL, 256, false, 0x1FF00, 1,
                 0x7F00},
        ModeCase{"BytesWithPageVerifySataStyle", "SST39SF040", "sata", WRT_JEDEC, 128, false, 0x50080, 0, 0x80},
        ModeCase{"BytesWithPageVerifyManufacturer37", "A29040B", "ide", WRT_JEDEC, 128, false, 0x10000, 0, 0},
        ModeCase{"BytesWithByteVerifyIdeStyle", "SST39SF040", "ide", WRT_JEDEC, 128, false, 0x7FF80, 1, 0x7F80},
        ModeCase{"BytesWithByteVerifyManufacturerC2", "MX29F040", "ide", WRT_JEDEC, 128, false, 0x60100, 0, 0x100},
        ModeCase{"SerialSst", "SST25VF040", "ide", WRT_SERIAL, 4096, false, 0x41000, 0, 0x1000},
        ModeCase{"SerialStWholeBank", "M25P40", "sata", WRT_SERIAL, 65536, false, 0x30000, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A chip whose cell refuses to program a number of times (ALWAYS: always).
RecordingFlash& chipWithWeakCell(Bench& bench, uint32_t address, int64_t times) {
    // The replacement has the same model as the part it displaces, so a FlashState made for the
    // original chip still fits.
    auto part = sim::makeFlashPart(bench.drive().flash().model());
    sim::FlashFaults faults;
    faults.programFails.emplace_back(address, times);
    part->setFaults(faults);
    RecordingFlash& chip = bench.recordFlash(std::move(part));
    // The window is opened here, after the swap, so tests that use this helper do not open it
    // themselves.
    bench.openFlashWindow();
    return chip;
}

// Counts bus cycles and not successful programs: a write that the cell refuses or a busy chip
// ignores is included. For a data address this gives the number of attempts.
size_t writesTo(const RecordingFlash& chip, uint32_t address) {
    size_t n = 0;
    for (const BusCycle& c : chip.cycles) n += c.write && c.address == address;
    return n;
}

// The search resumes one character after a hit, so overlapping matches would be counted
// separately. "www fail" cannot overlap itself.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The byte mode tolerates PROGRAM_RETRIES failures per call. With a cell that fails once, the
// second write succeeds and one retry is counted. With a cell that always fails, ten failures are
// counted and the eleventh ends the call, hence ten retries but eleven writes.
TEST(ProgramFlashBlock, ByteVerifyRetriesTheByteAndCountsEachFailure) {
    struct Case {
        int64_t times;
        bool result;
        uint32_t retries;
    };
    for (const Case& c : {Case{1, true, 1}, Case{sim::FlashFaults::ALWAYS, false, 10}}) {
        SCOPED_TRACE(c.times);
        Bench bench(machineToml(1, "ide", "SST39SF040"));
        RecordingFlash& chip = chipWithWeakCell(bench, 0x20005, c.times);
        FlashState flash = identified("SST39SF040", WRT_JEDEC);
        std::vector<uint8_t> bank(0x10000, 0xFF);
        Caller caller;
        fillBank(bank, 4);
        // Byte 5 of the image lands on the weak cell at 0x20005. It must differ from 0xFF, since
        // such bytes are skipped and the fault would not be met.
        bank[5] = 0x12;
        // Starting from 7 shows that the block's retries are added to the run's count and do not
        // replace it.
        caller.retryCount = 7;
        EXPECT_EQ(caller.program(bench.link, flash, bank, 0x20000), c.result);
        EXPECT_EQ(caller.retryCount, 7 + c.retries);
        EXPECT_EQ(writesTo(chip, 0x20005), c.retries + 1);
        EXPECT_EQ(count(bench.machine().console(), "www fail"), 0u) << "the byte mode retries silently";
    }
}

// Covers the three paths that end in retryAfterFailedVerify: byte program with page verify,
// SATA-style page write and IDE-style page write. The cell refuses twice, so the third attempt
// verifies after messages 1 and 2.
TEST(ProgramFlashBlock, PageVerifyRetriesTheWholePageWithItsMessage) {
    struct Case {
        const char* chip;
        const char* dialect;
        uint16_t algorithm;
        const char* chipLines;
    };
    // The IDE-style data poll (5 ms, then 1,000 reads) sees a page of a part
    // with a 4 ms write cycle finish.
    for (const Case& c : {Case{"SST39SF040", "sata", WRT_JEDEC, ""}, Case{"W29C020", "sata", WRT_ATMEL, ""},
                          Case{"AT29C010A", "ide", WRT_ATMEL, "program_us = 4000\n"}}) {
        SCOPED_TRACE(c.chip);
        const uint8_t sata = c.dialect[0] == 's';
        Bench bench(machineToml(1, c.dialect, c.chip, "", c.chipLines), 1, sata);
        chipWithWeakCell(bench, 0x10040, 2);
        FlashState flash = identified(c.chip, c.algorithm);
        std::vector<uint8_t> bank(0x10000, 0xFF);
        Caller caller;
        fillBank(bank, 9);
        // The byte under the weak cell at 0x10040. As 0x00 it differs from the erased state in all
        // its bits, so a refused program is seen by the verify.
        bank[0x40] = 0x00;
        ASSERT_TRUE(caller.program(bench.link, flash, bank, 0x10000));
        EXPECT_EQ(bench.machine().console(), "www fail 1 \nwww fail 2 \n");
        EXPECT_EQ(caller.sum, sum16(bankBytes(bank, 0, 0, 128))) << "the sum counts the block once";
        // A whole-page retry raises the local retries variable, not ProgramResult::retries, so the
        // run's count stays at zero although two attempts failed.
        EXPECT_EQ(caller.retryCount, 0u);
        EXPECT_EQ(cellRange(bench.drive().flash(), 0x10000, 128), bankBytes(bank, 0, 0, 128));
    }
}

TEST(ProgramFlashBlock, ProgrammingOverDataThatWasNotErasedFailsAfterTenRetries) {
    Bench bench(machineToml(1, "sata", "SST39SF040"), 1, 1);
    bench.openFlashWindow();
    // Programming can clear bits but not set them. With the cells at 0x0F, an image byte that has
    // a bit set in its upper half can never read back equal, whatever the number of attempts.
    std::fill(bench.drive().flash().cells().begin(), bench.drive().flash().cells().end(), uint8_t{0x0F});
    FlashState flash = identified("SST39SF040", WRT_JEDEC);
    std::vector<uint8_t> bank(0x10000, 0xFF);
    Caller caller;
    fillBank(bank, 2);
    EXPECT_FALSE(caller.program(bench.link, flash, bank, 0));
    std::string expected;
    // The counter is raised before it is printed, so the lines run from 1 to 10. The eleventh
    // failed verify returns without a line of its own.
    for (int n = 1; n <= 10; ++n) expected += "www fail " + std::to_string(n) + " \n";
    EXPECT_EQ(bench.machine().console(), expected);
}

TEST(ProgramFlashBlock, AllErasedPageOfByteProgramIsNotWritten) {
    // Without SATA style the chip takes the byte verify path, with it the page verify path. Both
    // have to skip 0xFF bytes.
    for (uint8_t sata : {0, 1}) {
        Bench bench(machineToml(1, sata ? "sata" : "ide", "SST39SF040"), 1, sata);
        RecordingFlash& chip = bench.recordFlash();
        bench.openFlashWindow();
        FlashState flash = identified("SST39SF040", WRT_JEDEC);
        std::vector<uint8_t> bank(0x10000, 0xFF);
        Caller caller;
        caller.at = 0x200;
        ASSERT_TRUE(caller.program(bench.link, flash, bank, 0x10200));
        // Skipped bytes still count in the sum: 128 * 0xFF = 32,640 = 0x7F80.
        EXPECT_EQ(caller.sum, 0x7F80);
        // Not even the command cycles may appear, because the check for 0xFF comes before
        // sendFlashCommand.
        for (const BusCycle& c : chip.cycles) EXPECT_FALSE(c.write) << std::hex << c.address;
    }
}

TEST(ProgramFlashBlock, SerialReadBackMismatchRepeatsTheWholeCallSilently) {
    Bench bench(machineToml(1, "ide", "SST25VF040"));
    // The last byte of the first 2,048-byte block fails once.
    chipWithWeakCell(bench, 0x207FF, 1);
    FlashState flash = identified("SST25VF040", WRT_SERIAL, 4096);
    std::vector<uint8_t> bank(0x10000, 0xFF);
    Caller caller;
    fillBank(bank, 5);
    bank[0x7FF] = 0x00;
    // Taken after the window is open, so the erase count below covers this call alone.
    const size_t from = bench.mark();
    ASSERT_TRUE(caller.program(bench.link, flash, bank, 0x20000));
    // Unlike a failed page verify, a failed serial read-back is added to ProgramResult::retries
    // and prints nothing.
    EXPECT_EQ(caller.retryCount, 1u);
    EXPECT_EQ(bench.machine().console(), "");
    EXPECT_EQ(cellRange(bench.drive().flash(), 0x20000, 4096), bankBytes(bank, 0, 0, 4096));
    // The failed attempt had already summed the first 2,048 bytes. beginAttempt clears the sum, so
    // they are not counted twice.
    EXPECT_EQ(caller.sum, sum16(bankBytes(bank, 0, 0, 4096)));
    size_t erases = 0;
    // Register 2 is the control register and 0x08 the serial erase code. None of the other serial
    // codes has that value, so each match is one sector erase.
    for (const auto& [reg, value] : test::writesSince(bench.trace(), from, 0x1F0)) erases += reg == 2 && value == 0x08;
    EXPECT_EQ(erases, 2u) << "the retry erases the sector again";
}

// Two ways to get no data request: an IDE drive with the fault switched on, and a SATA-style drive
// without it. Both must end as Failed and not as Retry, so the command is not sent a second time.
TEST(ProgramFlashBlock, AutoPageWriteGivesUpOnAControllerThatNeverRaisesDrq) {
    for (const char* setup : {"no_drq", "sata"}) {
        SCOPED_TRACE(setup);
        const bool sata = std::string(setup) == "sata";
        Bench bench(machineToml(1, sata ? "sata" : "ide", "W29C040", sata ? "" : "[drive.faults]\nno_drq = true\n"),
                    1, sata);
        bench.openFlashWindow();
        FlashState flash = identified("W29C040", WRT_ATMEL, 256);
        std::vector<uint8_t> bank(0x10000, 0xFF);
        Caller caller;
        fillBank(bank, 1);
        caller.options.autoPageWrite = 1;
        const size_t from = bench.mark();
        EXPECT_FALSE(caller.program(bench.link, flash, bank, 0x100));
        // Up to the missing data request there are two waits of at most 2,000 ms, for busy to
        // clear and for DRQ to rise. Together they stay below the 5,000 ms allowed here.
        EXPECT_LT(bench.machine().nowNs(), 5000 * MS) << "the wait is bounded";
        // Port 0x1F0 is the data register, through which the page would go. The other registers
        // may be written, among them the features register that gets its bank bits back.
        for (size_t i = from; i < bench.trace().size(); ++i)
            EXPECT_FALSE(bench.trace()[i].out && bench.trace()[i].port == 0x1F0) << "no byte of the page was sent";
    }
}

TEST(ProgramFlashBlock, EscEndsTheAutoPageWriteWait) {
    Bench bench(machineToml(1, "ide", "W29C040", "[drive.faults]\nno_drq = true\n"));
    bench.openFlashWindow();
    // Key code 27 is Esc. With DRQ held back by the fault, the auto page write is still waiting
    // when the key arrives.
    bench.machine().scheduleKey(20, 27);
    FlashState flash = identified("W29C040", WRT_ATMEL, 256);
    std::vector<uint8_t> bank(0x10000, 0xFF);
    Caller caller;
    fillBank(bank, 1);
    caller.options.autoPageWrite = 1;
    // Esc leaves the wait as an exception that passes through programFlashBlock, so there is no
    // ProgramResult to look at. A normal return is the failure here.
    try {
        caller.program(bench.link, flash, bank, 0x100);
        ADD_FAILURE() << "the wait returned";
    } catch (const base::FatalError& error) {
        EXPECT_EQ(error.code, base::ERR_USER_BREAK);
    }
}

// The length check comes before the first register access, so a refused page leaves the trace
// empty. An unknown algorithm is noticed later, in the switch, after beginAttempt has run.
TEST(ProgramFlashBlock, PageOfAnotherLengthIsRefusedWithoutAnAccess) {
    Bench bench(machineToml(1, "ide", "SST39SF040"));
    bench.openFlashWindow();
    FlashState flash = identified("SST39SF040", WRT_JEDEC);
    std::vector<uint8_t> bank(0x10000, 0xFF);
    Caller caller;
    const FlashOptions options;
    EXPECT_FALSE(programFlashBlock(bench.link, flash, options, std::span(bank).first(64), 0).done) << "too short";
    EXPECT_FALSE(programFlashBlock(bench.link, flash, options, std::span(bank).first(129), 0).done) << "too long";
    // An empty page equals a page size of zero, so the comparison of lengths alone would accept
    // it. Source refuses zero separately.
    flash.pageSize = 0;
    EXPECT_FALSE(caller.program(bench.link, flash, bank, 0));
    // Not one of the WRT_ values, so the switch takes its default branch. The page size is made
    // valid again so that the length check does not end the call first.
    flash.writeAlgorithm = 3;
    flash.pageSize = 128;
    EXPECT_EQ(bench.trace().size(), 0u);
    const size_t from = bench.mark();
    EXPECT_FALSE(caller.program(bench.link, flash, bank, 0)) << "an unknown algorithm";
    // The two accesses are the select byte and bits 17-19 in the features register.
    EXPECT_EQ(bench.trace().size() - from, 2u) << "only the attempt's set-up";
}

TEST(ProgramFlashBlock, IdeStyleDataPollThatRunsOutRetriesSilently) {
    // A 10 ms write cycle outlasts the 5 ms wait and the 1,000 polls: the
    // attempt is repeated without a message; its bytes reach a chip that is
    // still busy and are ignored, and the page that the chip finished verifies.
    Bench bench(machineToml(1, "ide", "AT29C040A"));
    RecordingFlash& chip = bench.recordFlash();
    bench.openFlashWindow();
    FlashState flash = identified("AT29C040A", WRT_ATMEL, 256);
    std::vector<uint8_t> bank(0x10000, 0xFF);
    Caller caller;
    fillBank(bank, 12);
    ASSERT_TRUE(caller.program(bench.link, flash, bank, 0x40000));
    EXPECT_EQ(bench.machine().console(), "");
    // 0x400FF is the last byte of the page and is written once per attempt.
    EXPECT_EQ(writesTo(chip, 0x400FF), 2u) << "two attempts";
    EXPECT_EQ(cellRange(bench.drive().flash(), 0x40000, 256), bankBytes(bank, 0, 0, 256));
}

// --- register sequences ---

// An IDE-style byte write as writeFlashByte makes it.
void ideWrite(test::Writes& w, uint32_t address, uint8_t value) {
    // The control codes carry address bit 16 in their bit 7. For 0x1FF10, h is 0x80 and the latch
    // code becomes 0x95, followed by 0xFF and 0x10 as address bytes. Bits 17-19 do not appear
    // here: they stay in the features register from the start of the attempt.
    const uint8_t h = static_cast<uint8_t>(((address >> 16) & 1) << 7);
    w(2, h | 0x15)(5, static_cast<uint8_t>(address >> 8))(4, static_cast<uint8_t>(address));
    // Register 3 takes the data byte, then four control codes complete the cycle. With the latch
    // code that makes five control writes per byte.
    w(3, value)(2, h | 0x20)(2, h | 0x40)(2, h | 0x42)(2, h | 0x01);
}

// Both command addresses lie below 0x10000, so these cycles use control codes without bit 16 even
// when the page itself has it set.
void ideCommand(test::Writes& w, uint8_t command) {
    ideWrite(w, 0x5555, 0xAA);
    ideWrite(w, 0x2AAA, 0x55);
    ideWrite(w, 0x5555, command);
}

TEST(ProgramSequence, AutoPageWrite) {
    Bench bench(machineToml(1, "ide", "W29C020"));
    bench.openFlashWindow();
    FlashState flash = identified("W29C020", WRT_ATMEL, 128);
    std::vector<uint8_t> bank(0x10000, 0xFF);
    Caller caller;
    fillBank(bank, 3);
    caller.at = 0x80;
    caller.options.autoPageWrite = 1;
    ASSERT_TRUE(caller.program(bench.link, flash, bank, 0x30080));
    test::Writes w;
    w(6, 0xA0)(1, 0x01);
    ideCommand(w, 0xA0);
    // The features register takes the page length minus one, 128 - 1 = 0x7F. Address 0x30080 has
    // bit 16 set, which gives latch code 0x95 and the address bytes 0x00 and 0x80, then command
    // 0x82 starts the transfer.
    w(1, 0x7F)(2, 0x95)(5, 0x00)(4, 0x80)(7, 0x82);
    for (uint32_t i = 0; i < 128; ++i) w(0, bank[0x80 + i]);
    // Bits 17-19 of 0x30080 (value 1) return to the features register before the last byte,
    // 0x300FF, is latched. There is a single read strobe, 0xA0 and 0x88, so the first poll must
    // already see the expected byte.
    w(1, 0x01)(2, 0x95)(5, 0x00)(4, 0xFF)(2, 0xA0)(2, 0x88);
    EXPECT_TRUE(test::sameWrites(test::writesSince(bench.trace(), 0, 0x1F0), w.list));
    EXPECT_EQ(cellRange(bench.drive().flash(), 0x30080, 128), bankBytes(bank, 0, 0x80, 128));
}

TEST(ProgramSequence, SerialPageOfFourKilobytes) {
    Bench bench(machineToml(1, "ide", "SST25VF040"));
    bench.openFlashWindow();
    FlashState flash = identified("SST25VF040", WRT_SERIAL, 4096);
    std::vector<uint8_t> bank(0x10000, 0xFF);
    Caller caller;
    fillBank(bank, 8);
    // 0xA000, the low 16 bits of 0x1A000.
    caller.at = 0x8000 + 0x2000;
    ASSERT_TRUE(caller.program(bench.link, flash, bank, 0x1A000));
    test::Writes w;
    // Select byte and bits 17-19 come from beginAttempt. Then follow the idle and set-up codes,
    // the sector address 0x1A000 split into 0x01, 0xA0 and 0x00, and the erase code.
    w(6, 0xA0)(1, 0x00)(2, 0x00)(2, 0x10)(1, 0x01)(5, 0xA0)(4, 0x00)(2, 0x08);
    for (uint32_t block = 0x1A000; block < 0x1B000; block += 2048) {
        w(5, 0)(4, 0);
        for (uint32_t j = 0; j < 2048; ++j) w(3, bank[0x8000 + 0x2000 + block - 0x1A000 + j]);
        // Eight steps of 256 bytes per block. 0x91 is address bits 16 and up (1) combined with the
        // step flags 0x90, and the low address byte is zero because the steps are multiples of
        // 256.
        for (uint32_t step = block; step < block + 2048; step += 256)
            w(1, 0x91)(5, static_cast<uint8_t>(step >> 8))(4, 0x00)(2, 0x02);
        w(5, 0)(4, 0);
        // The buffer is overwritten with zeros before the chip is read into it. Otherwise the
        // image bytes left there could match themselves even if the read delivered nothing.
        for (uint32_t j = 0; j < 2048; ++j) w(3, 0x00);
        w(1, 0x91)(5, static_cast<uint8_t>(block >> 8))(4, 0x00)(2, 0x01)(5, 0)(4, 0);
    }
    EXPECT_TRUE(test::sameWrites(test::writesSince(bench.trace(), 0, 0x1F0), w.list));
    size_t dataReads = 0;
    // Reads do not appear among the register writes compared above, so the read-back is counted
    // separately on port 0x1F3, the byte data register.
    for (const sim::TraceEntry& e : bench.trace()) dataReads += !e.out && e.port == 0x1F3;
    EXPECT_EQ(dataReads, 4096u) << "two read-backs of 2,048 bytes";
}

// Bit 16 has to come from the page's start. The address just past the page, 0x20000, has that bit
// clear, and codes derived from it would select the wrong 64 KB half.
TEST(ProgramSequence, IdeStylePageWriteKeepsTheStartsBit16ThroughARetry) {
    // The page ends at 0x20000; the first attempt fails its verify.
    Bench bench(machineToml(1, "ide", "AT29C040A", "", "program_us = 4000\n"));
    chipWithWeakCell(bench, 0x1FF10, 1);
    FlashState flash = identified("AT29C040A", WRT_ATMEL, 256);
    std::vector<uint8_t> bank(0x10000, 0xFF);
    Caller caller;
    fillBank(bank, 6);
    caller.at = 0x8000 + 0x7F00;
    bank[0x8000 + 0x7F10] = 0x00;
    ASSERT_TRUE(caller.program(bench.link, flash, bank, 0x1FF00));
    EXPECT_EQ(bench.machine().console(), "www fail 1 \n");
    // Outside the command cycles (bank 0, at 0x5555 and 0x2AAA) every control
    // code carries bit 16, on the retry as on the first attempt.
    const auto writes = test::writesSince(bench.trace(), 0, 0x1F0);
    // Remembers whether the latest address latch belonged to a command cycle. The strobe codes
    // that follow a latch must carry the same bit 16 until the next latch.
    bool command = false;
    size_t withBit16 = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        if (writes[i].first != 2) continue;
        const uint8_t code = writes[i].second;
        // 0x15 with bit 7 masked off marks an address latch. The write after it is the high
        // address byte, 0x55 or 0x2A for the two command addresses.
        if ((code & 0x7F) == 0x15) {
            command = code == 0x15;
            if (command) {
                EXPECT_TRUE(writes[i + 1].second == 0x55 || writes[i + 1].second == 0x2A) << i;
            }
        }
        EXPECT_EQ(code & 0x80, command ? 0 : 0x80) << "write " << i;
        withBit16 += !command;
    }
    // Two attempts of 256 bytes with five control codes each make 2,560. The count must exceed
    // that, as the polls and the page verifies add more codes with bit 16.
    EXPECT_GT(withBit16, 2u * 256u * 5u);
    EXPECT_EQ(cellRange(bench.drive().flash(), 0x1FF00, 256), bankBytes(bank, 1, 0x7F00, 256));
}

TEST(ProgramSequence, ByteProgramCyclesOnTheChip) {
    struct Case {
        const char* chip;
        uint8_t sata;
        bool pollAtZero;  // page verify: each byte's poll at address 0
    };
    // Two bytes of the page differ from 0xFF, at offsets 3 and 100, so exactly two programs with
    // their command cycles are expected in each case.
    for (const Case& c : {Case{"SST39SF040", 1, true}, Case{"SST39SF040", 0, false}, Case{"MX29F040", 0, false}}) {
        SCOPED_TRACE(std::string(c.chip) + (c.sata ? " sata" : " ide"));
        Bench bench(machineToml(1, c.sata ? "sata" : "ide", c.chip), 1, c.sata);
        RecordingFlash& chip = bench.recordFlash();
        bench.openFlashWindow();
        FlashState flash = identified(c.chip, WRT_JEDEC);
        const bool c2 = std::string(c.chip) == "MX29F040";
        std::vector<uint8_t> bank(0x10000, 0xFF);
        Caller caller;
        bank[3] = 0x12;
        bank[100] = 0x34;
        ASSERT_TRUE(caller.program(bench.link, flash, bank, 0x40000));
        std::vector<BusCycle> writes;
        std::vector<BusCycle> reads;
        for (const BusCycle& cycle : chip.cycles) (cycle.write ? writes : reads).push_back(cycle);
        std::vector<BusCycle> expected;
        for (uint32_t at : {3u, 100u}) {
            // IDE style: the command cycles land in the bank that the features register selects.
            for (BusCycle cycle : link::test::commandCycles(0xA0)) {
                // For page address 0x40000 the features register holds 2, which adds 0x40000 to
                // the command address: 0x5555 reaches the chip as 0x45555. A SATA-style access
                // sends the whole address itself, so nothing is added.
                if (!c.sata) cycle.address |= 0x40000;
                expected.push_back(cycle);
            }
            expected.push_back(link::test::writeCycle(0x40000 + at, bank[at]));
        }
        EXPECT_TRUE(link::test::cyclesAre(writes, expected));
        if (c.pollAtZero) {
            // Polls at 0, then the page read back in order.
            ASSERT_GE(reads.size(), 128u);
            // The last 128 reads are the page verify. What comes before them is the ready poll,
            // which this mode makes at address 0 and not at the byte just programmed.
            for (size_t i = 0; i + 128 < reads.size(); ++i) EXPECT_EQ(reads[i].address, 0u);
            for (uint32_t i = 0; i < 128; ++i) EXPECT_EQ(reads[reads.size() - 128 + i].address, 0x40000 + i);
        } else {
            // Polls and one check read at each programmed byte, nothing else.
            for (const BusCycle& r : reads) EXPECT_TRUE(r.address == 0x40003 || r.address == 0x40064) << r.address;
        }
        // Manufacturer 0xC2: the complement of bits 8-15, then the true bits, after each byte's poll.
        size_t complements = 0;
        // Register 5 is the high address byte. For 0x40003 and 0x40064 it is 0x00, so the
        // complement pair appears as 0xFF followed directly by 0x00.
        const auto regs = test::writesSince(bench.trace(), 0, 0x1F0);
        for (size_t i = 0; i + 1 < regs.size(); ++i)
            complements += regs[i] == std::pair<int, uint8_t>{5, 0xFF} && regs[i + 1] == std::pair<int, uint8_t>{5, 0x00};
        EXPECT_EQ(complements, c2 ? 2u : 0u);
    }
}

// The register writes of one IDE-style read, as the poll and the verify make it.
void ideRead(test::Writes& w, uint32_t address) {
    // Same address latch as a byte write, but followed by the read strobe codes 0x20 and 0x08.
    // Fetching the byte is a port read and so has no entry in the list.
    const uint8_t h = static_cast<uint8_t>(((address >> 16) & 1) << 7);
    w(2, h | 0x15)(5, static_cast<uint8_t>(address >> 8))(4, static_cast<uint8_t>(address))(2, h | 0x20)(2, h | 0x08);
}

// Address bits 16 and up are added to the select byte, so bank 4 gives 0xA4. The value in register
// 7 tells the direction: 0x00 reads, 0x01 writes.
void sataRead(test::Writes& w, uint32_t address) {
    w(4, static_cast<uint8_t>(address))(5, static_cast<uint8_t>(address >> 8));
    w(6, static_cast<uint8_t>(0xA0 + (address >> 16)))(7, 0x00);
}

size_t readsAt(const RecordingFlash& chip, uint32_t address) {
    size_t n = 0;
    for (const BusCycle& c : chip.cycles) n += !c.write && c.address == address;
    return n;
}

TEST(ProgramSequence, ByteWithByteVerifyIdeStyle) {
    Bench bench(machineToml(1, "ide", "SST39SF040"));
    RecordingFlash& chip = bench.recordFlash();
    bench.openFlashWindow();
    FlashState flash = identified("SST39SF040", WRT_JEDEC);
    std::vector<uint8_t> bank(0x10000, 0xFF);
    Caller caller;
    caller.at = 0x8000;
    bank[0x8000 + 0x10] = 0x5A;
    // The page starts at 0x58000, which puts image byte 0x10 at 0x58010.
    ASSERT_TRUE(caller.program(bench.link, flash, bank, 0x58010 - 0x10));
    // Bank 5: bits 17-19 = 2, bit 16 = 1. Polls and the one-byte check at 0x58010.
    test::Writes w;
    w(6, 0xA0)(1, 0x02);
    ideCommand(w, 0xA0);
    ideWrite(w, 0x58010, 0x5A);
    // How many polls are needed depends on the chip's timing, so the number is taken from the
    // recorded bus cycles. The comparison below then fixes their form and their place in the
    // order.
    const size_t reads = readsAt(chip, 0x58010);
    ASSERT_GE(reads, 3u) << "two poll reads and the check";
    for (size_t i = 0; i < reads; ++i) ideRead(w, 0x58010);
    // The list ends with the reads at 0x58010, so the 127 bytes of 0xFF in the page must not cause
    // a single register write.
    EXPECT_TRUE(test::sameWrites(test::writesSince(bench.trace(), 0, 0x1F0), w.list));
}

TEST(ProgramSequence, PageWriteSataStyle) {
    Bench bench(machineToml(1, "sata", "W29C020"), 1, 1);
    RecordingFlash& chip = bench.recordFlash();
    bench.openFlashWindow();
    FlashState flash = identified("W29C020", WRT_ATMEL, 128);
    std::vector<uint8_t> bank(0x10000, 0xFF);
    Caller caller;
    fillBank(bank, 13);
    ASSERT_TRUE(caller.program(bench.link, flash, bank, 0x3FF80));
    test::Writes w;
    w(6, 0xA0)(1, 0x01);
    // The data byte goes out first, then the address, and the command register comes last. For
    // 0x3FF80 the select byte is 0xA0 + 3 = 0xA3, while the command addresses leave it at 0xA0.
    auto sataWrite = [&](uint32_t address, uint8_t value) {
        w(3, value)(4, static_cast<uint8_t>(address))(5, static_cast<uint8_t>(address >> 8));
        w(6, static_cast<uint8_t>(0xA0 + (address >> 16)))(7, 0x01);
    };
    sataWrite(0x5555, 0xAA);
    sataWrite(0x2AAA, 0x55);
    sataWrite(0x5555, 0xA0);
    for (uint32_t i = 0; i < 128; ++i) sataWrite(0x3FF80 + i, bank[i]);
    // The toggle poll just past the page (0x40000: bank 4 in the select byte),
    // then the page read back.
    const size_t polls = readsAt(chip, 0x40000);
    // A toggle is judged by comparing two reads, so fewer than two would mean that no poll took
    // place.
    ASSERT_GE(polls, 2u);
    for (size_t i = 0; i < polls; ++i) sataRead(w, 0x40000);
    // The verify reads come after the last poll and run upwards from the start of the page, one
    // per byte.
    for (uint32_t i = 0; i < 128; ++i) sataRead(w, 0x3FF80 + i);
    EXPECT_TRUE(test::sameWrites(test::writesSince(bench.trace(), 0, 0x1F0), w.list));
}

}  // namespace
}  // namespace veldrune::flash

/*
 * Drives HostKeys through real descriptors: a pipe for piped input and a pseudo-terminal for a
 * user's terminal. The fixtures open the descriptors, build the keys object on top and take it
 * down before closing them. Tests that raise signals or replace standard output run in a child
 * process, because the break flag, once set, stays set for the whole process.
 */
#include "host/linux_host_keys.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/key_decoder.h"
#include "platform/platform.h"
#include "host/process_signals.h"

namespace veldrune::host {

using namespace veldrune::platform;
namespace {

// Keys from a pipe that holds the given bytes; closed behind them when ended.
struct PipeKeys {
    // With ended set, the write end is closed, so a read behind the last byte returns 0 and the
    // input counts as ended. Otherwise the pipe stays open and an empty poll just means no key
    // yet.
    explicit PipeKeys(const std::string& bytes, bool ended, uint64_t patienceMs = 0) {
        EXPECT_EQ(::pipe(fds), 0);
        // Nobody reads yet, so the bytes must fit the pipe's own buffer or this write would block.
        EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        if (ended) {
            ::close(fds[1]);
            fds[1] = -1;
        }
        HostKeys::Options options;
        options.fd = fds[0];
        options.endOfInputPatienceMs = patienceMs;
        // Both callbacks hold this, so a PipeKeys must stay where it was built.
        keys = std::make_unique<HostKeys>(
            options, [this](const std::string& line) { notes.push_back(line); }, [this] { ++waits; });
    }
    ~PipeKeys() {
        // HostKeys uses the descriptor without owning it, so it goes first and the close is left
        // to this fixture.
        keys.reset();
        ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
    std::unique_ptr<HostKeys> keys;
    std::vector<std::string> notes;
    int waits = 0;
};

TEST(HostKeys, FromAPipeEachByteIsAKeyEvenAnEscapeSequence) {
    PipeKeys p("2\x1b[A", true);
    EXPECT_FALSE(p.keys->isTerminal());
    EXPECT_TRUE(p.keys->keyPressed());
    // The first call moved the byte into bytes_, where it stays until readKey takes it.
    EXPECT_TRUE(p.keys->keyPressed()) << "the key stays waiting";
    EXPECT_EQ(p.keys->readKey(), '2');
    EXPECT_EQ(p.keys->readKey(), KEY_ESC);
    EXPECT_EQ(p.keys->readKey(), '[');
    EXPECT_EQ(p.keys->readKey(), 'A');
    EXPECT_EQ(p.keys->readKey(), KEY_END_OF_INPUT);
    EXPECT_EQ(p.keys->readKey(), KEY_END_OF_INPUT);
    // endReported_ keeps the second KEY_END_OF_INPUT from adding another note.
    EXPECT_EQ(p.notes, std::vector<std::string>{"the input has ended while a key was awaited"}) << "said once";
}

TEST(HostKeys, AnOpenPipeWithoutBytesHasNoKey) {
    PipeKeys p("", false);
    EXPECT_FALSE(p.keys->keyPressed());
    EXPECT_FALSE(p.keys->keyPressed());
    EXPECT_TRUE(p.notes.empty());
}

TEST(HostKeys, AtTheEndOfInputAWaitThatGoesOnGetsEscOnce) {
    PipeKeys p("", true, 0);
    // With a patience of 0 the first poll already counts as too long: the streak starts now, and 0
    // ms is not below 0.
    EXPECT_TRUE(p.keys->keyPressed());
    EXPECT_EQ(p.keys->readKey(), KEY_ESC);
    ASSERT_EQ(p.notes.size(), 1u);
    EXPECT_NE(p.notes[0].find("input has ended"), std::string::npos);
    // A menu reading keys itself learns that none can come.
    EXPECT_EQ(p.keys->readKey(), KEY_END_OF_INPUT);
    // One note came from the forced Esc, the other from readKey meeting the end.
    EXPECT_EQ(p.notes.size(), 2u);
}

TEST(HostKeys, AtTheEndOfInputAShortWaitIsNotBroken) {
    // A wait that ends within the patience (the drive answered) never sees a key.
    PipeKeys p("", true, 60'000);
    // Two activities between polls are within the 8 that still count as one wait, so the streak
    // goes on; the loop just ends long before 60 s.
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(p.keys->keyPressed());
        p.keys->noteActivity();
        p.keys->noteActivity();
    }
    EXPECT_TRUE(p.notes.empty());
}

TEST(HostKeys, AWaitThatMustRunToItsEndIsNotEndedByTheEndOfInput) {
    PipeKeys p("", true, 0);
    p.keys->setWaitRunsToEnd(true);
    // The patience is 0, so without the setting the first poll would already answer true.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(p.keys->keyPressed());
    EXPECT_TRUE(p.notes.empty());
    p.keys->setWaitRunsToEnd(false);
    EXPECT_TRUE(p.keys->keyPressed()) << "the rule is back after it";
}

// A pseudo-terminal stands for the user's terminal.
struct TerminalKeys {
    TerminalKeys() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        EXPECT_EQ(::grantpt(master), 0);
        EXPECT_EQ(::unlockpt(master), 0);
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        EXPECT_GE(slave, 0);
        // Taken before HostKeys switches to raw mode, as the reference for the restore test.
        EXPECT_EQ(::tcgetattr(slave, &before), 0);
        HostKeys::Options options;
        options.fd = slave;
        // A lone Esc is held this long for a possible rest, so a short gap keeps the test quick.
        options.sequenceGapMs = 5;
        keys = std::make_unique<HostKeys>(options, [](const std::string&) {}, [] {});
    }
    ~TerminalKeys() {
        // The destructor puts the settings back through slave, which must still be open. It also
        // frees the process-wide saved terminal, without which a later HostKeys would not become a
        // terminal.
        keys.reset();
        ::close(slave);
        ::close(master);
    }
    void type(const std::string& bytes) {
        EXPECT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    int master = -1;
    int slave = -1;
    struct termios before{};
    std::unique_ptr<HostKeys> keys;
};

TEST(HostKeys, OnATerminalKeysComeRawAndEscapeSequencesAreOneKey) {
    TerminalKeys t;
    ASSERT_TRUE(t.keys->isTerminal());
    struct termios raw{};
    ASSERT_EQ(::tcgetattr(t.slave, &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u) << "no line editing, no echo";
    EXPECT_NE(raw.c_lflag & ISIG, 0u) << "Ctrl-C still raises SIGINT";

    EXPECT_FALSE(t.keys->keyPressed());
    // These 12 bytes fit one 32-byte read; the keys then take 3, 1, 3 and 5 of them.
    t.type("\x1b[A2\x1bOP\x1b[15~");
    EXPECT_EQ(t.keys->readKey(), KEY_EXTENDED);
    EXPECT_EQ(t.keys->readKey(), '2');
    EXPECT_EQ(t.keys->readKey(), KEY_EXTENDED);
    EXPECT_TRUE(t.keys->keyPressed());
    EXPECT_EQ(t.keys->readKey(), KEY_EXTENDED);
    EXPECT_FALSE(t.keys->keyPressed());
    // Esc with nothing behind it is Esc.
    t.type("\x1b");
    // Any byte read counts as pressed, even before it is known whether the Esc starts a sequence;
    // readKey settles that after the gap.
    EXPECT_TRUE(t.keys->keyPressed());
    EXPECT_EQ(t.keys->readKey(), KEY_ESC);
}

TEST(HostKeys, TheTerminalComesBackAsItWas) {
    TerminalKeys t;
    t.keys.reset();
    struct termios after{};
    ASSERT_EQ(::tcgetattr(t.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, t.before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], t.before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], t.before.c_cc[VTIME]);
}

TEST(HostKeysDeathTest, ABreakSignalIsAnEscThatStays) {
    // The x in the pipe is passed over because the break flag is looked at before the bytes. The
    // later SIGTERM must be caught too, or the child would die of it instead of exiting with 0.
    EXPECT_EXIT(
        {
            PipeKeys p("x", false);
            HostKeys::catchBreakSignals();
            std::raise(SIGINT);
            bool ok = HostKeys::breakRequested() && p.keys->keyPressed() && p.keys->readKey() == KEY_ESC &&
                      p.keys->keyPressed() && p.keys->readKey() == KEY_ESC;
            std::raise(SIGTERM);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(HostKeysDeathTest, AHangUpEndsTheInputAndIsNoBreak) {
    // The pipe stays open and the patience is 60 s, so neither a closed input nor a forced Esc can
    // explain the result: the end must come from the hang-up.
    EXPECT_EXIT(
        {
            handleProcessSignals();
            PipeKeys p("", false, 60'000);
            HostKeys::catchBreakSignals();
            std::raise(SIGHUP);
            bool ok = hangUpSeen() && !HostKeys::breakRequested() && !p.keys->keyPressed() &&
                      p.keys->readKey() == KEY_END_OF_INPUT;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(HostKeysDeathTest, AClosedOutputPipeIsAConsoleGoneNotTheEndOfTheProcess) {
    // With the read end closed, standard output is a pipe without a reader. Exit code 2 means the
    // setup failed, 1 that the lost console went unnoticed.
    EXPECT_EXIT(
        {
            handleProcessSignals();
            int fds[2];
            if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) std::exit(2);
            ::close(fds[0]);
            ::close(fds[1]);
            writeStandardOutput("nobody reads this\n");
            writeStandardOutput("nor this\n");
            std::exit(consoleGone() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(HostKeysDeathTest, ACrashGivesTheTerminalItsSettingsBack) {
    // The terminal is opened in the parent because its settings belong to the device and can still
    // be read after the child has died.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    struct termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    // Death by a signal runs neither destructors nor atexit hooks, so the settings must come back
    // through the signal handling. The child exits with 1 if raw mode never took hold, since an
    // unchanged terminal would prove nothing.
    EXPECT_EXIT(
        {
            handleProcessSignals();
            HostKeys::Options options;
            options.fd = slave;
            HostKeys keys(options, [](const std::string&) {}, [] {});
            struct termios raw{};
            if (!keys.isTerminal() || ::tcgetattr(slave, &raw) != 0 || (raw.c_lflag & ECHO) != 0) std::exit(1);
            std::raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    struct termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "echo and line editing back";
    ::close(slave);
    ::close(master);
}

}  // namespace
}  // namespace veldrune::host

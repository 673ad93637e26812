// The executable on a terminal (a pseudo-terminal), against the simulated PC:
// job control and the other signals during a write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

constexpr uint32_t FLASH_SIZE = 0x100000;  // SST39VF080: a write long enough to step in
constexpr int PATIENCE_MS = 60'000;

// One run of the executable with a pseudo-terminal as its standard input,
// output and error, in folder.
class TerminalRun {
public:
    TerminalRun(const std::filesystem::path& folder, const std::vector<std::string>& args) {
        struct termios cooked {};
        cfmakeraw(&cooked);
        cooked.c_iflag = ICRNL;
        cooked.c_oflag = OPOST | ONLCR;
        cooked.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK;
        cooked.c_cflag = CS8 | CREAD;
        cooked.c_cc[VINTR] = 3;
        cooked.c_cc[VSUSP] = 26;
        cooked.c_cc[VMIN] = 1;
        cooked.c_cc[VTIME] = 0;
        cooked_ = cooked;
        pid_ = ::forkpty(&master_, nullptr, &cooked, nullptr);
        if (pid_ == 0) {
            if (::chdir(folder.c_str()) != 0) ::_exit(126);
            ::setenv("VELDRUNE_MACHINE", "machine.toml", 1);
            ::setenv("VELDRUNE_NO_BACKUP", "1", 1);
            std::vector<std::string> all{tool()};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~TerminalRun() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }

    bool started() const { return pid_ > 0 && master_ >= 0; }
    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }

    // Reads the terminal until text has shown (true) or the run's output ended.
    bool readUntil(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(PATIENCE_MS);
        while (output_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end || !readSome(200)) return output_.find(text) != std::string::npos;
        }
        return true;
    }
    void type(const std::string& keys) { ASSERT_EQ(static_cast<ssize_t>(keys.size()), ::write(master_, keys.data(), keys.size())); }

    struct termios terminal() const {
        struct termios now {};
        ::tcgetattr(master_, &now);
        return now;
    }
    void setTerminal(const struct termios& settings) { ::tcsetattr(master_, TCSANOW, &settings); }
    const struct termios& cooked() const { return cooked_; }

    // Reads the rest of the output and waits for the process; its exit status.
    // A run that has not ended within the patience is killed (status 1009).
    int finish() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(PATIENCE_MS);
        while (readSome(200)) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid_, SIGCONT);
                ::kill(pid_, SIGKILL);
                break;
            }
        }
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + WTERMSIG(raw);
        return status_;
    }

    // Reads what there is within waitMs; false once the output has ended.
    bool readSome(int waitMs) {
        struct pollfd p{master_, POLLIN, 0};
        const int r = ::poll(&p, 1, waitMs);
        if (r <= 0) return r == 0;
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;  // EIO: the other side closed
        output_.append(buffer, static_cast<size_t>(n));
        return true;
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = -1;
    std::string output_;
    struct termios cooked_ {};
};

bool raw(const struct termios& t) { return (t.c_lflag & (ICANON | ECHO)) == 0; }

// The screen lines a terminal shows for output (\r, \n and \b as a terminal
// takes them), trailing blanks dropped.
std::vector<std::string> screenLines(const std::string& output) {
    std::vector<std::string> lines(1);
    size_t column = 0;
    for (char c : output) {
        if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (c == '\r') {
            column = 0;
        } else if (c == '\b') {
            if (column > 0) --column;
        } else {
            std::string& line = lines.back();
            if (line.size() <= column) line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
    return lines;
}

class JobControl : public ::testing::Test {
protected:
    void SetUp() override {
        flash_ = pc_.fillFlash(FLASH_SIZE, 3);
        image_ = patternBytes(FLASH_SIZE, 11);
        writeBytes(pc_.path("new.bin"), image_);
    }

    SimulatedPc pc_{oneDrive(2, "ide", "SST39VF080")};
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> image_;
};

// Ctrl-Z while the flash is being changed does not stop the run (one line
// says so); a stop that cannot be refused (SIGSTOP) and the shell's cooked
// mode while the job was stopped leave the run, once continued, with its raw
// terminal: Esc would still be seen. The run ends with the image in the flash.
TEST_F(JobControl, CtrlZThenFgDuringTheWriteLeavesEscWorkingAndTheWriteEnds) {
    TerminalRun run(pc_.path(""), {"2", "w", "/B", "new.bin"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.readUntil("Updating")) << run.output();
    EXPECT_TRUE(raw(run.terminal()));

    ::kill(run.pid(), SIGSTOP);
    int raw0 = 0;
    ASSERT_EQ(run.pid(), ::waitpid(run.pid(), &raw0, WUNTRACED));
    ASSERT_TRUE(WIFSTOPPED(raw0)) << "the write ended before it could be stopped:\n" << run.output();
    // The shell takes the terminal back in its own mode, then continues the job.
    run.setTerminal(run.cooked());
    ::kill(run.pid(), SIGCONT);
    for (int reads = 0; reads < 100 && !raw(run.terminal()); ++reads) run.readSome(50);
    EXPECT_TRUE(raw(run.terminal())) << "the terminal mode was not put back after the stop";

    // Ctrl-Z while the flash is being changed. (Typed only now: a stop
    // pending while the job is stopped is dropped by the continue.)
    run.type("\x1a");
    ASSERT_TRUE(run.readUntil("not stopped: the flash is being changed")) << run.output();
    EXPECT_EQ(0, run.finish()) << run.output();
    EXPECT_NE(std::string::npos, run.output().find("Finished!")) << run.output();
    EXPECT_FALSE(raw(run.terminal())) << "the terminal was left raw";
    EXPECT_TRUE(sameBytes(pc_.bytes("flash.bin"), image_));
}

// SIGUSR1 (any signal whose default ends the process) breaks the run as Esc
// does: the error line, the line that says what the flash holds, the drive
// released, the terminal restored.
TEST_F(JobControl, SigUsr1DuringTheWriteEndsAsEscDoes) {
    TerminalRun run(pc_.path(""), {"2", "w", "/B", "new.bin"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.readUntil("Updating")) << run.output();
    ::kill(run.pid(), SIGUSR1);
    EXPECT_EQ(240, run.finish()) << run.output();
    EXPECT_NE(std::string::npos, run.output().find("ERR:user break")) << run.output();
    EXPECT_NE(std::string::npos, run.output().find("The flash is partly written")) << run.output();
    EXPECT_FALSE(raw(run.terminal())) << "the terminal was left raw";

    EXPECT_FALSE(pc_.machine().drive(2)->inDebugMode()) << "the drive was not released";
}

// A line without a command word, typed at a terminal, shows what it will do
// and touches nothing without "y".
TEST_F(JobControl, AWriteWithoutACommandWordAsksFirst) {
    {
        TerminalRun run(pc_.path(""), {"2", "new.bin"});
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.readUntil("Press y to write")) << run.output();
        EXPECT_NE(std::string::npos,
                  run.output().find("No command word: this is W. It erases the flash of drive 2 (port 1F0, slave) "
                                    "and writes new.bin into it."))
            << run.output();
        run.type("n");
        EXPECT_EQ(2, run.finish()) << run.output();
        EXPECT_NE(std::string::npos, run.output().find("Nothing was written.")) << run.output();
        EXPECT_TRUE(sameBytes(pc_.bytes("flash.bin"), flash_));
    }
    TerminalRun run(pc_.path(""), {"2", "new.bin"});
    ASSERT_TRUE(run.readUntil("Press y to write")) << run.output();
    run.type("y");
    EXPECT_EQ(0, run.finish()) << run.output();
    EXPECT_TRUE(sameBytes(pc_.bytes("flash.bin"), image_));
}

// On a terminal the programming line also shows the bank of how many, the
// share of the whole write, the rate and the time left; each bank's line
// ends with its number and "Ok!", without those figures left over.
TEST_F(JobControl, AWriteOnATerminalShowsTheBankOfHowManyAndTheTimeLeft) {
    TerminalRun run(pc_.path(""), {"2", "w", "/B", "new.bin"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.readUntil("bank 9 of 16, ")) << run.output();
    const std::vector<std::string> midway = screenLines(run.output());
    EXPECT_TRUE(midway.back().starts_with("Updating.....") || midway.back().starts_with("Verifying...."))
        << midway.back();
    EXPECT_NE(std::string::npos, midway.back().find("% of the write, ")) << midway.back();
    EXPECT_NE(std::string::npos, midway.back().find(" KB/s, ")) << midway.back();
    EXPECT_TRUE(midway.back().ends_with(" left")) << midway.back();
    EXPECT_LE(midway.back().size(), 79u) << midway.back();

    EXPECT_EQ(0, run.finish()) << run.output();
    const std::vector<std::string> screen = screenLines(run.output());
    std::vector<std::string> bankLines;
    for (const std::string& line : screen)
        if (line.find(" Ok!") != std::string::npos) bankLines.push_back(line);
    ASSERT_EQ(16u, bankLines.size()) << run.output();
    for (size_t bank = 0; bank < bankLines.size(); ++bank)
        EXPECT_EQ("Verifying....Bank" + std::to_string(bank) + " Ok!", bankLines[bank]);
    EXPECT_NE(screen.end(), std::find_if(screen.begin(), screen.end(), [](const std::string& line) {
                  return line.starts_with("Finished! DataSum ");
              }));
    EXPECT_TRUE(sameBytes(pc_.bytes("flash.bin"), image_));
}

}  // namespace
}  // namespace veldrune::testing

// The stop signals are held back for the lifetime of a hold, and the signal
// mask is as before afterwards.
#include "host/job_control_hold.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace veldrune::host {
namespace {

bool blocked(int signal) {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, signal) == 1;
}

TEST(JobControlHold, HoldsBackTheStopSignalsAndGivesTheMaskBack) {
    ASSERT_FALSE(blocked(SIGTSTP));
    {
        JobControlHold hold;
        EXPECT_TRUE(blocked(SIGTSTP));
        EXPECT_TRUE(blocked(SIGTTIN));
        EXPECT_TRUE(blocked(SIGTTOU));
        EXPECT_FALSE(blocked(SIGINT)) << "a break still reaches the run";
        // A Ctrl-Z now waits until the hold ends instead of stopping the process.
        ::raise(SIGTSTP);
        sigset_t pending;
        sigpending(&pending);
        EXPECT_TRUE(sigismember(&pending, SIGTSTP));
        // Taken back here, so that the test process is not stopped at the end.
        int taken = 0;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, SIGTSTP);
        sigwait(&one, &taken);
        EXPECT_EQ(taken, SIGTSTP);
    }
    EXPECT_FALSE(blocked(SIGTSTP));
    EXPECT_FALSE(blocked(SIGTTOU));
}

}  // namespace
}  // namespace veldrune::host

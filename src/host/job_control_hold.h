// While the drive copies its DRAM into its flash, job control (Ctrl-Z, a
// background read or write of the terminal) must not stop the process: a
// stopped process can have its waiting kernel call restarted, and a restarted
// pass-through call sends the copy command a second time. The stop signals
// SIGTSTP, SIGTTIN and SIGTTOU are held back for the lifetime of a hold and
// take effect once it ends. (SIGSTOP cannot be held back; the pass-through
// path itself never sends a command again.)
#pragma once

#include <signal.h>

namespace veldrune::host {

class JobControlHold {
public:
    JobControlHold();
    ~JobControlHold();
    JobControlHold(const JobControlHold&) = delete;
    JobControlHold& operator=(const JobControlHold&) = delete;

private:
    sigset_t saved_{};
    bool held_ = false;
};

}  // namespace veldrune::host

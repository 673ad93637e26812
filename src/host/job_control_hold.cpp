/*
 * Blocks the signals for the calling thread alone, so a hold must end on the thread that began it.
 */
#include "host/job_control_hold.h"

#include <pthread.h>

namespace veldrune::host {

JobControlHold::JobControlHold() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTSTP);
    sigaddset(&stops, SIGTTIN);
    sigaddset(&stops, SIGTTOU);
    held_ = ::pthread_sigmask(SIG_BLOCK, &stops, &saved_) == 0;
}

// Restores the whole saved mask, so an inner hold leaves the signals blocked for the outer one.
JobControlHold::~JobControlHold() {
    if (held_) ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace veldrune::host

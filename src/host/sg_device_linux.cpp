#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <future>
#include <thread>

#include "host/sg_device_linux.h"

namespace veldrune::host {

namespace {

// The character major of the kernel's sg driver (/dev/sg*).
constexpr unsigned SG_DRIVER_MAJOR = 21;
// Tries to hand a request to the sg driver while it has no room for it.
constexpr int SUBMIT_TRIES = 100;

bool isSgDriverNode(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && ::major(st.st_rdev) == SG_DRIVER_MAJOR;
}

// Runs eachSecond; a failure of it is kept for later, so that the request
// and its buffers stay in use until the kernel has given them back.
void tickKeepingFailure(const std::function<void()>& eachSecond, std::exception_ptr& failure) {
    if (failure) return;
    try {
        eachSecond();
    } catch (...) {
        failure = std::current_exception();
    }
}

class HostSgDevice : public SgDevice {
public:
    HostSgDevice(int fd, bool sgDriver) : fd_(fd), sgDriver_(sgDriver) {}
    ~HostSgDevice() override { ::close(fd_); }
    HostSgDevice(const HostSgDevice&) = delete;
    HostSgDevice& operator=(const HostSgDevice&) = delete;

    int sgIo(sg_io_hdr_t& request, const std::function<void()>& eachSecond) override {
        return sgDriver_ ? submitAndCollect(request, eachSecond) : passThrough(request, eachSecond);
    }

private:
    // The sg driver's SG_IO waits interruptibly: a stop of the process (job
    // control, SIGSTOP, a debugger) makes it return for a restart while the
    // first request still runs, and the restart sends the command again. Its
    // write/poll/read interface does not: write hands the request over once,
    // read collects its answer, and an interrupted poll or read is simply
    // made again.
    int submitAndCollect(sg_io_hdr_t& request, const std::function<void()>& eachSecond) {
        for (int tries = 0;; ++tries) {
            if (::write(fd_, &request, sizeof request) >= 0) break;
            // Refused before the request was taken: no room yet, or a signal.
            if ((errno != EAGAIN && errno != EINTR) || tries == SUBMIT_TRIES) return errno;
            ::usleep(10000);
        }
        std::exception_ptr tickFailure;
        for (;;) {
            struct pollfd ready {fd_, POLLIN, 0};
            const int polled = ::poll(&ready, 1, 1000);
            if (polled == 0) tickKeepingFailure(eachSecond, tickFailure);
            if (polled <= 0) continue;
            if (::read(fd_, &request, sizeof request) >= 0) break;
            if (errno == EAGAIN || errno == EINTR) continue;
            // The answer is lost (the device went away): never sent again.
            const int error = errno;
            if (tickFailure) std::rethrow_exception(tickFailure);
            return error;
        }
        if (tickFailure) std::rethrow_exception(tickFailure);
        return 0;
    }

    // A block device (/dev/sr*): its SG_IO waits for the command without
    // giving way to signals, and is never restarted.
    int passThrough(sg_io_hdr_t& request, const std::function<void()>& eachSecond) {
        // SG_IO blocks until the command ends or its time-out has passed: it
        // runs on its own thread so that the caller can show the waiting.
        std::packaged_task<int()> task([this, &request] {
            // Signals (a break from the terminal) go to the caller's thread: an
            // interrupted SG_IO would leave the command running unseen.
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            return ::ioctl(fd_, SG_IO, &request) < 0 ? errno : 0;
        });
        std::future<int> done = task.get_future();
        std::thread worker(std::move(task));
        // The request and its buffers stay in use until the thread is
        // joined, whatever the caller's tick does.
        std::exception_ptr tickFailure;
        while (done.wait_for(std::chrono::seconds(1)) != std::future_status::ready)
            tickKeepingFailure(eachSecond, tickFailure);
        worker.join();
        if (tickFailure) std::rethrow_exception(tickFailure);
        return done.get();
    }

    int fd_;
    bool sgDriver_;
};

}  // namespace

SgOpenResult openHostSgDevice(const std::string& path) {
    // O_NONBLOCK: a CD-ROM device opens without a disc in the drive.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {nullptr, errno};
    return {std::make_unique<HostSgDevice>(fd, isSgDriverNode(fd)), 0};
}

}  // namespace veldrune::host

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <future>
#include <thread>

#include "host/sg_device_linux.h"

namespace veldrune::host {

namespace {

class HostSgDevice : public SgDevice {
public:
    explicit HostSgDevice(int fd) : fd_(fd) {}
    ~HostSgDevice() override { ::close(fd_); }
    HostSgDevice(const HostSgDevice&) = delete;
    HostSgDevice& operator=(const HostSgDevice&) = delete;

    int sgIo(sg_io_hdr_t& request, const std::function<void()>& eachSecond) override {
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
        while (done.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
            if (tickFailure) continue;
            try {
                eachSecond();
            } catch (...) {
                tickFailure = std::current_exception();
            }
        }
        worker.join();
        if (tickFailure) std::rethrow_exception(tickFailure);
        return done.get();
    }

private:
    int fd_;
};

}  // namespace

SgOpenResult openHostSgDevice(const std::string& path) {
    // O_NONBLOCK: a CD-ROM device opens without a disc in the drive.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {nullptr, errno};
    return {std::make_unique<HostSgDevice>(fd), 0};
}

}  // namespace veldrune::host

// The drive's way back out of the debug mode, taken once whichever way the
// run is left. Armed once a drive on task-file ports is in use; the run then
// either releases it at a good end (now), leaves it as it is (keep: the
// commands that leave the drive as their own steps left it, a stop made
// before the debug mode was entered, a power cut), or, on a failure, lets the
// guard release it when the run's closing steps are done (the error line
// printed, the streams closed, the buffers released).
#pragma once

#include <exception>

#include "commands/run.h"
#include "link/link.h"
#include "platform/power_lost.h"

namespace veldrune::app {

class DriveRelease {
public:
    explicit DriveRelease(commands::Run& run) : run_(run) {}
    // A power cut under the release passes on; any other failure there
    // changes nothing of a run that is ending anyway.
    ~DriveRelease() noexcept(false) {
        if (!armed_) return;
        armed_ = false;
        try {
            link::releaseDrive(run_.link, run_.flash.writeAlgorithm);
        } catch (const platform::PowerLost&) {
            if (std::uncaught_exceptions() == 0) throw;
        } catch (...) {
        }
    }
    DriveRelease(const DriveRelease&) = delete;
    DriveRelease& operator=(const DriveRelease&) = delete;

    void arm() { armed_ = true; }
    bool armed() const { return armed_; }
    // Releases the drive at once.
    void now() {
        armed_ = false;
        link::releaseDrive(run_.link, run_.flash.writeAlgorithm);
    }
    // The drive stays as it is.
    void keep() { armed_ = false; }

private:
    commands::Run& run_;
    bool armed_ = false;
};

}  // namespace veldrune::app

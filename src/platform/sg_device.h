// The kernel's SCSI pass-through (SG_IO) on a /dev/sr* or /dev/sg* device:
// the way to a drive behind an AHCI controller or a USB bridge, which has no
// task-file ports a program can reach. One call is one SG_IO request; a fake
// device answers the same requests in the tests.
#pragma once

#include <scsi/sg.h>

#include <functional>
#include <memory>
#include <string>

namespace veldrune::platform {

class SgDevice {
public:
    virtual ~SgDevice() = default;

    // Issues the request (SG_IO) and waits for it. While the command runs,
    // eachSecond is called on the calling thread once per second of waiting.
    // Returns 0 when the kernel took the request (its outcome is in the
    // request's status, host_status, driver_status, sb_len_wr and resid
    // fields), else the errno of the refusal.
    virtual int sgIo(sg_io_hdr_t& request, const std::function<void()>& eachSecond) = 0;
};

struct SgOpenResult {
    std::unique_ptr<SgDevice> device;  // empty when the device could not be opened
    int error = 0;                     // errno of the failed open
};

// Opens a device by path; an empty function stands for "no kernel devices".
using SgOpener = std::function<SgOpenResult(const std::string& path)>;

}  // namespace veldrune::platform

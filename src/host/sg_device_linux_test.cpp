// The host's SG_IO device on paths that hold no drive: a missing one, and a
// character device that takes no SCSI commands. No drive of this machine is
// touched.
#include <gtest/gtest.h>

#include <cerrno>

#include "host/sg_device_linux.h"

namespace veldrune::host {
namespace {

TEST(HostSgDevice, GivesTheKernelsAnswerToOpenAndToSgIo) {
    const SgOpenResult missing = openHostSgDevice("/dev/veldrune-no-such-device");
    EXPECT_EQ(missing.device, nullptr);
    EXPECT_EQ(missing.error, ENOENT);

    SgOpenResult null = openHostSgDevice("/dev/null");
    ASSERT_NE(null.device, nullptr) << null.error;
    unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0};
    unsigned char data[36] = {};
    sg_io_hdr_t request{};
    request.interface_id = 'S';
    request.cmd_len = sizeof cdb;
    request.cmdp = cdb;
    request.dxfer_direction = SG_DXFER_FROM_DEV;
    request.dxferp = data;
    request.dxfer_len = sizeof data;
    request.timeout = 1000;
    int ticks = 0;
    EXPECT_EQ(null.device->sgIo(request, [&] { ++ticks; }), ENOTTY);
    EXPECT_EQ(ticks, 0);
}

}  // namespace
}  // namespace veldrune::host

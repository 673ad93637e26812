/*
 * Builds a small copy of the sysfs layout in a temporary folder and checks the list made from it.
 * Passing that folder as root keeps the results independent of the drives in the host.
 */
#include "host/kernel_drives.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace veldrune::host {
namespace {

using testing::TempDir;
using testing::writeText;

// An empty vendor or model creates no file, which makes the attribute unreadable; a text of blanks
// does create one.
void addBlock(const TempDir& root, const std::string& name, const std::string& vendor, const std::string& model) {
    std::filesystem::create_directories(root / name / "device");
    if (!vendor.empty()) writeText(root / name / "device" / "vendor", vendor);
    if (!model.empty()) writeText(root / name / "device" / "model", model);
}

TEST(KernelDrives, ListsTheSrDevicesInNumberOrderWithVendorAndModel) {
    TempDir root;
    addBlock(root, "sr10", "HL-DT-ST", "DVDRAM GH24NSD1 \n");
    addBlock(root, "sr0", "TSSTcorp", "CDDVDW SH-224DB \n");
    addBlock(root, "sr2", "", "");  // a drive whose attributes cannot be read
    addBlock(root, "sda", "ATA     ", "Some Disk\n");
    addBlock(root, "sr1x", "X", "Y");
    addBlock(root, "sr3", "ODD\x1b[2J", "  \n");  // control characters are not passed on
    const std::vector<platform::KernelDrive> drives = kernelOpticalDrives(root.path());
    // Four of the six entries remain: sda lacks the prefix and sr1x has a letter after its digit.
    ASSERT_EQ(drives.size(), 4u);
    EXPECT_EQ(drives[0].device, "/dev/sr0");
    EXPECT_EQ(drives[0].model, "TSSTcorp CDDVDW SH-224DB");
    EXPECT_EQ(drives[1].device, "/dev/sr2");
    EXPECT_EQ(drives[1].model, "");
    EXPECT_EQ(drives[2].device, "/dev/sr3");
    // The Esc byte turns into a question mark, and the blank model adds neither text nor a
    // trailing space.
    EXPECT_EQ(drives[2].model, "ODD?[2J");
    EXPECT_EQ(drives[3].device, "/dev/sr10");
    EXPECT_EQ(drives[3].model, "HL-DT-ST DVDRAM GH24NSD1");
}

TEST(KernelDrives, NoneWithoutTheFolder) { EXPECT_TRUE(kernelOpticalDrives("/nonexistent/sys/class/block").empty()); }

}  // namespace
}  // namespace veldrune::host

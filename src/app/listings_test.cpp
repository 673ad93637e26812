/*
 * Pins the exact text of the kernel device listing, for an empty list and for a drive without a
 * model.
 */
#include "app/listings.h"

#include <gtest/gtest.h>

namespace veldrune::app {
namespace {

TEST(KernelDriveListing, OneLinePerDeviceWithItsModelAndHowToNameIt) {
    EXPECT_EQ(kernelDriveListing({}), "");
    // The eight-character name is padded to ten and followed by one blank, hence three blanks.
    EXPECT_EQ(kernelDriveListing({{"/dev/sr0", "TSSTcorp CDDVDW SH-224DB"}, {"/dev/sr1", ""}}),
              "Kernel devices (UR and UW only, e.g. veldrune /dev/sr0 ur out.bin):\n"
              "  /dev/sr0   TSSTcorp CDDVDW SH-224DB\n"
              "  /dev/sr1   (model not told)\n");
}

}  // namespace
}  // namespace veldrune::app

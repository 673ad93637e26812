// UW against a drive that fails at one packet of the update, at every packet
// in turn, in each way a real drive and the kernel can fail it, over the port
// engine (the simulated drive) and over SG_IO (the fake kernel device). Never
// a success over a flash that differs from the image, never a second copy
// after one that may have run, and never "unchanged" over a changed flash.
#include <gtest/gtest.h>

#include <tuple>

#include "support/fake_sg_drive.h"
#include "support/tool_harness.h"

namespace veldrune::testing {
namespace {

constexpr uint32_t BANK = 0x10000;
constexpr uint32_t FLASH_SIZE = 0x80000;
// The backup reads 32 packets before the update's first one.
constexpr uint32_t BACKUP_PACKETS = 32;
// Two banks: 16 DRAM packets, then the copy.
constexpr int UPDATE_PACKETS = 17;

enum class Transport { Ports, SgIo };
enum class Fault { ErrorAfterData, Reset, DescriptorSense, NoSense, UnitAttention };

const char* transportName(Transport t) { return t == Transport::Ports ? "Ports" : "SgIo"; }
const char* faultName(Fault f) {
    switch (f) {
        case Fault::ErrorAfterData: return "ErrorAfterData";
        case Fault::Reset: return "Reset";
        case Fault::DescriptorSense: return "DescriptorSense";
        case Fault::NoSense: return "NoSense";
        case Fault::UnitAttention: return "UnitAttention";
    }
    return "";
}

// The simulated drive's keys for the fault at the update's packet n (from 0).
std::string simulatedFault(Fault fault, int n) {
    const std::string number = std::to_string(BACKUP_PACKETS + n);       // packets before it
    const std::string ordinal = std::to_string(BACKUP_PACKETS + n + 1);  // counted from 1
    switch (fault) {
        case Fault::ErrorAfterData: return "data_error_packet = " + ordinal + "\n";
        case Fault::Reset: return "reset_in_packet = " + ordinal + "\n";
        case Fault::DescriptorSense: return "sense_format = \"descriptor\"\nreset_after = " + number + "\n";
        case Fault::NoSense: return "sense_format = \"none\"\nreset_after = " + number + "\n";
        case Fault::UnitAttention: return "reset_after = " + number + "\n";
    }
    return "";
}

// The fake kernel device's answer to the request that meets the fault.
FakeSgDrive::Reply kernelFault(Fault fault, FakeSgDrive& drive, const FakeSgDrive::Request& request) {
    const bool copy = request.cdb[1] == 0x07;
    switch (fault) {
        case Fault::ErrorAfterData:  // the data moved but were not kept; a copy got half way
            if (copy) drive.copyHalf();
            return FakeSgDrive::checkCondition(FakeSgDrive::fixedSense(0x03, 0x0C, 0x00));
        case Fault::Reset: {  // the bus was reset under the command
            if (copy) drive.copyHalf();
            drive.loseDram();
            FakeSgDrive::Reply reply;
            reply.host = 0x08;
            return reply;
        }
        case Fault::DescriptorSense:
            drive.loseDram();
            return FakeSgDrive::checkCondition({0x72, 0x06, 0x29, 0x00, 0, 0, 0, 0});
        case Fault::NoSense:
            drive.loseDram();
            return FakeSgDrive::checkCondition({});
        case Fault::UnitAttention:
            drive.loseDram();
            return FakeSgDrive::checkCondition(FakeSgDrive::fixedSense(0x06, 0x29, 0x00));
    }
    return {};
}

using SweepCase = std::tuple<Transport, Fault, int>;

class UpdateSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(UpdateSweep, NeverSucceedsOverADifferentFlashNorCopiesTwice) {
    const auto [transport, fault, n] = GetParam();
    const std::vector<uint8_t> image = patternBytes(2 * BANK, 31);
    ToolResult result;
    std::vector<uint8_t> before, after;
    int copies = 0;
    if (transport == Transport::Ports) {
        SimulatedPc pc("port_cost_ns = 10000\n" + oneDrive(1, "ide", "SST39SF040",
                                                           "[drive.packet]\ncommit_ms = 20\n" + simulatedFault(fault, n)));
        before = pc.fillFlash(FLASH_SIZE, 32);
        writeBytes(pc.path("TWO.BIN"), image);
        result = pc.run("1 uw TWO.BIN");
        after = pc.bytes("flash.bin");
        copies = static_cast<int>(pc.machine().drive(1)->packet().copies());
    } else {
        SimulatedPc pc("");
        FakeSgDrive drive;
        pc.setKernelDevices(drive.opener("/dev/sr0"));
        drive.override = [&drive, fault, n](const FakeSgDrive::Request& r, size_t index, FakeSgDrive::Reply& reply) {
            if (index != 1 + BACKUP_PACKETS + static_cast<size_t>(n)) return false;  // after INQUIRY and the backup
            reply = kernelFault(fault, drive, r);
            return true;
        };
        before = drive.flash;
        writeBytes(pc.path("TWO.BIN"), image);
        result = pc.run("/dev/sr0 uw TWO.BIN");
        after = drive.flash;
        copies = drive.copies;
    }
    const bool imageIn = std::equal(image.begin(), image.end(), after.begin());
    if (result.status == 0) {
        EXPECT_TRUE(imageIn) << result.console;
    }
    EXPECT_LE(copies, 1) << result.console;
    if (result.console.find("The flash is unchanged") != std::string::npos) {
        EXPECT_EQ(after, before) << result.console;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryPacket, UpdateSweep,
    ::testing::Combine(::testing::Values(Transport::Ports, Transport::SgIo),
                       ::testing::Values(Fault::ErrorAfterData, Fault::Reset, Fault::DescriptorSense, Fault::NoSense,
                                         Fault::UnitAttention),
                       ::testing::Range(0, UPDATE_PACKETS)),
    [](const ::testing::TestParamInfo<SweepCase>& info) {
        const int n = std::get<2>(info.param);
        return std::string(transportName(std::get<0>(info.param))) + "_" + faultName(std::get<1>(info.param)) + "_" +
               (n == UPDATE_PACKETS - 1 ? std::string("Copy") : "Packet" + std::to_string(n));
    });

}  // namespace
}  // namespace veldrune::testing

// A drive behind the kernel's SG_IO, for the tests: it answers INQUIRY and the
// packets of UR and UW from its own DRAM and flash, records every request, and
// lets a test put its own answer in place of the drive's (a CHECK CONDITION, a
// time-out, a refused ioctl, a drive that is gone).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/sg_device.h"

namespace veldrune::testing {

class FakeSgDrive : public platform::SgDevice {
public:
    struct Request {
        std::vector<uint8_t> cdb;
        int direction = SG_DXFER_NONE;
        unsigned length = 0;     // dxfer_len
        unsigned timeoutMs = 0;
    };
    // What the kernel gives back for one request.
    struct Reply {
        int error = 0;                // errno of a refused ioctl
        uint8_t status = 0;           // SCSI status; 0x02 CHECK CONDITION
        uint16_t host = 0;            // host_status (DID_*)
        uint16_t driver = 0;          // driver_status
        std::vector<uint8_t> sense;   // the sense data the kernel fetched
        int resid = 0;
        int seconds = 0;              // how long the command runs (ticks)
    };
    // Called for every request; returns true and fills reply to answer in
    // place of the drive.
    using Override = std::function<bool(const Request& request, size_t index, Reply& reply)>;

    static constexpr uint32_t MEMORY_SIZE = 0x40000;

    FakeSgDrive();

    int sgIo(sg_io_hdr_t& request, const std::function<void()>& eachSecond) override;

    // An opener that gives this drive for path and the errno openError for it
    // (when not 0); any other path does not exist.
    platform::SgOpener opener(const std::string& path = "/dev/sr0", int openError = 0);

    // The CHECK CONDITION of a drive without the vendor buffer commands
    // (ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE: 5/20/00).
    static Reply invalidOpcode();

    uint8_t deviceType = 0x05;
    std::string identity = "VELDRUNEFAKE DVD-RW     1.00";  // INQUIRY bytes 8-35
    bool standardDrive = false;  // every 3Bh packet answered with invalidOpcode()
    Override override;
    std::vector<uint8_t> dram;
    std::vector<uint8_t> flash;
    std::vector<Request> requests;
    int opens = 0;
    int copies = 0;  // commits that began copying the DRAM into the flash

    // What an override does for a drive that is reset: the DRAM is lost.
    void loseDram() { std::fill(dram.begin(), dram.end(), 0x00); }
    // What an override does for a copy cut short: the first half of the DRAM
    // reaches the flash.
    void copyHalf();
    // A CHECK CONDITION with the sense data given (none: the kernel fetched none).
    static Reply checkCondition(std::vector<uint8_t> sense);
    // Fixed-format sense data of key, ASC and ASCQ.
    static std::vector<uint8_t> fixedSense(uint8_t key, uint8_t asc, uint8_t ascq);

    size_t countOf(uint8_t opcode, int mode = -1) const;

private:
    Reply answer(const Request& request, uint8_t* data);
};

}  // namespace veldrune::testing

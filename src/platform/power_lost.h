// The machine's power failed under the run (the simulated PC's power cut): the
// run ends at once, as a process that died would. Nothing catches it on the
// way out except to let it pass, so that no further port access, file write or
// message happens after the cut.
#pragma once

namespace veldrune::platform {

struct PowerLost {
    unsigned long long accessNumber = 0;  // the port access that did not happen
    unsigned long long timeNs = 0;        // virtual time of the cut
};

}  // namespace veldrune::platform

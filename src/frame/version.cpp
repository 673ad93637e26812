/*
 * Gives callers the value of VELDRUNE_COMMIT as a C string.
 */
#include "frame/version.h"

#include "build_commit.h"

namespace veldrune::frame {

const char* buildCommit() { return VELDRUNE_COMMIT; }

}  // namespace veldrune::frame

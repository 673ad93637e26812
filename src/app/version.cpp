/*
 * Callers get VELDRUNE_COMMIT through a function, without including build_commit.h themselves.
 */
#include "app/version.h"

#include "build_commit.h"

namespace veldrune::app {

const char* buildCommit() { return VELDRUNE_COMMIT; }

}  // namespace veldrune::app

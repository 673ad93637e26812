// The version of this build and the commit it was built from.
#pragma once

namespace veldrune::app {

// The commit of the source tree the build was made from ("unknown" outside a
// git checkout), with "-modified" when the tree had changes not committed.
const char* buildCommit();

}  // namespace veldrune::app

// Files that replace an earlier one only when they are complete: the new
// contents go into a new file in the same folder, which is renamed over the
// final name once everything was written. Until then, and after a failure,
// the earlier file of that name keeps its bytes.
#pragma once

#include <string>

namespace veldrune::image {

// Creates a new, empty file beside name, with the permissions a new file of
// that name would get, and returns its name. name itself is not touched.
// Empty (and err set) when no new file can be made there.
std::string createWorkFile(const std::string& name, std::string* err);

// Puts the complete work file in place of name (atomically on one file
// system). False (err set) when it could not; the work file is then left.
bool putInPlace(const std::string& work, const std::string& name, std::string* err);

// After a failure: keeps what the work file holds under a name that says it
// is partial ("<name>.partial", or with a number when that exists) and
// returns that name; an empty work file is removed and "" returned.
std::string keepAsPartial(const std::string& work, const std::string& name);

// Whether name can be replaced by renaming: it does not exist, or it is an
// ordinary file (not a link, a device or a pipe, which are written in place).
bool replaceableByRename(const std::string& name);

}  // namespace veldrune::image

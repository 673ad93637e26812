// Why an input file cannot be opened, for the line that names it.
#pragma once

#include <string>

#include "base/status.h"

namespace veldrune::image {

// Why an input stream cannot open name: the file and the reason (it is not
// there, a folder, no ordinary file, no permission); ok when it can.
base::Status whyNotOpened(const std::string& name);

}  // namespace veldrune::image

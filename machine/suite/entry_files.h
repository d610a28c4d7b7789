// The files one suite entry names, checked on their own: a bad one fails that entry alone, not the suite.
#pragma once

#include <string>

#include "core/program.h"
#include "request/options.h"

namespace tovrask::suite {

// Why a file the entry's run would read cannot be taken (a module or an ISO
// that is no regular file, a hypervisor the PC's loader refuses, a host-mode
// image without a multiboot header), in the words the run itself would use;
// empty when every file is fine. A setting that is wrong is not told here:
// the suite's own checks stop the suite for it.
std::string file_problem(const request::options& o, const program& image);

} // namespace tovrask::suite

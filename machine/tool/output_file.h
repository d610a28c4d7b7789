// Writing a file the user named, whole or not at all, and never through anything but a regular file.
#pragma once

#include <string>
#include <string_view>

namespace tovrask::tool {

// Writes `bytes` to `path`: a new file created exclusively beside it, then
// renamed over it, so a reader never sees half a file and nothing else in
// the folder is touched. Throws input_error when `path` names something
// other than a regular file (a directory, a device, a FIFO, a symbolic
// link) or the file cannot be written.
void write_output_file(const std::string& path, std::string_view bytes);

// The same refusal of a target that is not a regular file, made before a
// run so that nothing runs for an output that cannot be written.
void check_output_file(const std::string& path);

} // namespace tovrask::tool

// Writes a file the user named, and nothing else: only a regular file or a new one is replaced, through a
// temporary made exclusively beside it and renamed over it, so a device, a directory or a planted link is never
// written through and a failure leaves nothing behind.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tovrask::files {

// Bad input: the path names something the tool does not write (a device, a
// directory, a link to either, a folder it cannot create files in). One line
// for the user, without the path: callers name the option and the file.
struct output_file_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Everything a later write_output_file() needs, checked now, before a run:
// the path's kind and a temporary created and removed in its folder. Throws
// output_file_error.
void check_output_file(const std::string& path);

// Replaces the file at `path` (a symbolic link to a regular file replaces
// that file) with `bytes`. Throws output_file_error for a path it refuses and
// std::runtime_error when writing fails (a full disk); no temporary stays.
void write_output_file(const std::string& path, std::string_view bytes);

} // namespace tovrask::files

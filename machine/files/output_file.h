// Writes a file the user named, and nothing else: only a regular file or a new one is replaced, through a
// temporary made exclusively beside it and renamed over it, so a device, a directory or a planted link is never
// written through and a failure leaves nothing behind.
#pragma once

#include <memory>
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

// The same, written in pieces as they come (a report that never has to be in
// memory whole): the pieces go to the temporary, and commit() renames it over
// the file. Destroyed before commit(), it leaves the file as it was and no
// temporary. Throws as write_output_file does.
class output_file_writer {
public:
  explicit output_file_writer(const std::string& path);
  ~output_file_writer();
  output_file_writer(const output_file_writer&) = delete;
  output_file_writer& operator=(const output_file_writer&) = delete;
  void write(std::string_view bytes);
  void commit();

private:
  struct state;
  std::unique_ptr<state> s_;
};

} // namespace tovrask::files

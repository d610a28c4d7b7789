// A connected unix stream socket with time-bounded reads and writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "deadline.h"
#include "core/unique_fd.h"

namespace tovrask::qemu {

class child_process;

class unix_socket {
public:
  // Connects to path, retrying while the server (QEMU, not yet listening)
  // is starting; gives up when the deadline passes or the child has ended.
  static unix_socket connect(const std::filesystem::path& path, deadline limit,
                             child_process* server);
  // A stream socket connected otherwise (TCP to the machine's own gdb
  // stub): reading and writing are the same.
  static unix_socket adopt(unique_fd fd) { return unix_socket(std::move(fd)); }

  void write_all(std::string_view bytes);
  // Some bytes (at least one) or throws timed_out / connection_closed.
  std::string read_some(deadline limit);
  // Whether bytes (or the end) can be read within the deadline.
  bool readable(deadline limit);
  int fd() const { return fd_.get(); }

private:
  explicit unix_socket(unique_fd fd) : fd_(std::move(fd)) {}
  unique_fd fd_;
};

}  // namespace tovrask::qemu

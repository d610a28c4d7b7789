// What a file is, in words, for the messages that refuse anything but a regular file.
#pragma once

#include <sys/stat.h>

namespace tovrask::files {

// "a directory", "a FIFO", ...: the kind of a file that is not a regular one.
inline const char* kind_of(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  return "something other than a regular file";
}

} // namespace tovrask::files

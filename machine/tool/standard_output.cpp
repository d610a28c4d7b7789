// Flushes both of the tool's stream layers and checks their error state.
#include "tool/standard_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "judge/guest_text.h"

namespace tovrask::tool {

int flushed(int code) {
  std::cout.flush();
  errno = 0;
  bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout;
  if (!failed) return code;
  int err = errno;
  std::string why = err ? std::strerror(err) : "write error";
  std::fprintf(stderr, "tovrask: the report could not be written to standard output: %s\n", why.c_str());
  return exit_output_failed;
}

void complain(const char* text) { std::fprintf(stderr, "tovrask: %s\n", escaped(text).c_str()); }

} // namespace tovrask::tool

// Where a fuzz target finds the kernel image: the path it was built with, or that name beside the program itself.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tovrask::fuzz {

// A relative TOVRASK_IMAGE names a file in the program's own folder: a
// fuzzing service runs the programs from a copy of their output folder on
// another machine, where no build tree exists. A missing image stops the
// target at once rather than letting it fuzz nothing.
inline const char* image_path() {
  static const std::string path = [] {
    std::filesystem::path p = TOVRASK_IMAGE;
    if (p.is_relative()) {
      std::error_code ec;
      p = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / p;
    }
    if (!std::filesystem::is_regular_file(p)) {
      std::fprintf(stderr, "fuzz target: no kernel image at %s\n", p.c_str());
      std::exit(1);
    }
    return p.string();
  }();
  return path.c_str();
}

} // namespace tovrask::fuzz

// The suite-file parser on any text: a suite whose every entry has a name and a run, or one suite_error line naming
// the file and line, never another exception.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "image_path.h"
#include "suite/suite_file.h"

namespace {

// Relative paths (modules, command-line files) resolve in an empty folder of
// this process.
const std::string& folder() {
  static const std::string d = [] {
    char t[] = "/tmp/tovrask_suite_fuzz_XXXXXX";
    return std::string(mkdtemp(t));
  }();
  return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrask::suite;
  std::string text(reinterpret_cast<const char*>(data), size);
  overrides over;
  over.image = tovrask::fuzz::image_path();
  try {
    suite s = parse_suite(text, folder() + "/fuzz.suite", over);
    for (auto& e : s.entries)
      if (e.name.empty() || !e.image || e.line <= 0) std::abort();
  } catch (const suite_error& e) {
    std::string why = e.what();
    if (why.find("fuzz.suite") == std::string::npos) {
      std::fprintf(stderr, "a suite error without the file's name: %s\n", why.c_str());
      std::abort();
    }
  }
  return 0;
}

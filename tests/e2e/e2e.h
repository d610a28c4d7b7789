// Shared by the end-to-end tests: the real image loaded once, the tool run as a process, the image edited into bad copies.
#pragma once

#include <elf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/loaded_image.h"

namespace e2e {

inline const tovrask::program& kernel() { return tovrask::loaded_image(TOVRASK_IMAGE); }

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A scratch directory for this test process under TMPDIR, removed at exit.
class scratch {
public:
  scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/tovrask_e2e_XXXXXX";
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp " + t);
    dir_ = t;
  }
  ~scratch() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& dir() const { return dir_; }

private:
  std::string dir_;
};

inline const scratch& tmp() {
  static scratch s;
  return s;
}

struct tool_result {
  int code;
  std::string out, err;
};

// Runs the tovrask tool with the arguments (each quoted for the shell).
inline tool_result run_tool(const std::vector<std::string>& args) {
  std::string cmd = "'" TOVRASK_TOOL "'";
  for (auto& a : args) cmd += " '" + a + "'";
  std::string out = tmp().dir() + "/out", err = tmp().dir() + "/err";
  int status = std::system((cmd + " >'" + out + "' 2>'" + err + "'").c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

// The image's bytes with the ELF header and program headers at hand.
struct elf_bytes {
  std::string b = slurp(TOVRASK_IMAGE);
  Elf32_Ehdr& header() { return *reinterpret_cast<Elf32_Ehdr*>(b.data()); }
  Elf32_Phdr& phdr(unsigned n) { return reinterpret_cast<Elf32_Phdr*>(b.data() + header().e_phoff)[n]; }
  std::vector<Elf32_Phdr*> loads() {
    std::vector<Elf32_Phdr*> v;
    for (unsigned n = 0; n < header().e_phnum; ++n)
      if (phdr(n).p_type == PT_LOAD && phdr(n).p_memsz) v.push_back(&phdr(n));
    return v;
  }
};

} // namespace e2e

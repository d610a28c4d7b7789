// Looking for a program as execvp(3) would, without starting it.
#include "request/prerequisites.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tovrask::request {

namespace {

// 0 when `path` is a file this process may execute, else the errno why not.
int startable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
}

// Why `program` cannot be started, or empty: a name with a slash is the
// file itself, one without is looked for in each folder of PATH.
std::string why_not_startable(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    int err = startable(program);
    return err ? program + " cannot be started: " + std::strerror(err) : "";
  }
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t from = 0; from <= folders.size();) {
    size_t colon = std::min(folders.find(':', from), folders.size());
    std::string folder(folders.substr(from, colon - from));
    if (startable((folder.empty() ? "." : folder) + "/" + program) == 0) return "";
    from = colon + 1;
  }
  return program + " is not in PATH";
}

} // namespace

std::string missing_prerequisite(const options& o) {
  if (o.which_backend() != backend::qemu) return "";
  if (auto why = why_not_startable(o.qemu_program.value_or("qemu-system-i386")); !why.empty()) return why;
  if (o.loader.value_or("kernel") == "grub" && !o.iso)
    for (const char* tool : {"grub-mkrescue", "xorriso"})
      if (auto why = why_not_startable(tool); !why.empty()) return why;
  return "";
}

} // namespace tovrask::request

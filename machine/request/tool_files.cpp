// The installed tool's data folder, found from where its executable lies, so that a copied prefix still works.
#include "request/tool_files.h"

#include <filesystem>
#include <system_error>

namespace tovrask::request {

std::optional<std::string> installed_data_dir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // The build's own tool takes the build's files, even beside a prefix installed into the build tree.
  if (fs::equivalent(exe.parent_path(), TOVRASK_BUILD_TOOL_DIR, ec)) return std::nullopt;
  // TOVRASK_DATA_FROM_BIN: the install's data folder relative to its bin folder (../share/tovrask).
  const fs::path data = (exe.parent_path() / TOVRASK_DATA_FROM_BIN).lexically_normal();
  if (!fs::is_directory(data, ec)) return std::nullopt;
  return data.string();
}

std::string tool_file(const std::string& name, const std::string& build_path) {
  if (auto data = installed_data_dir()) return (std::filesystem::path(*data) / name).string();
  return build_path;
}

} // namespace tovrask::request

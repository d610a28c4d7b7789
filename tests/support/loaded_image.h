// Images loaded once per process and shared by every test and benchmark that runs them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/program.h"

namespace tovrask {

// The program read from `path`, loaded on its first use (image_error as
// program::load throws it) and kept until the process ends: machines and
// engines refer to it by address and id, so each path is loaded once.
inline const program& loaded_image(const std::string& path) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<const program>> loaded;
  std::lock_guard hold(lock);
  auto& p = loaded[path];
  if (!p) p = std::make_unique<const program>(program::load(path));
  return *p;
}

} // namespace tovrask

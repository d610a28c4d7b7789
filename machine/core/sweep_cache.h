// The sweep's sites of an image kept on disk by the image's content, so that a later process need not sweep it again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/elf_image.h"
#include "core/program.h"

namespace tovrask::sweep_cache {

// $XDG_CACHE_HOME/tovrask/sweeps, else ~/.cache/tovrask/sweeps; empty when
// neither is set (no cache then).
std::string default_folder();

// The sites of the image whose file hashes to `id`, as this very program's
// sweep found them, read from `folder`. Nothing when no file is there, or
// when the one there is not ours alone to write, is cut short, altered, or
// names a site that the image's bytes do not hold: the caller sweeps then.
std::optional<code_sites> read(const std::string& folder, uint64_t id, const elf_image& image);

// Kept for the next process: written whole under another name and renamed
// into place, so that a reader or a second writer never sees half of it.
// The folder holds at most `max_files`; the oldest go first. A folder that
// cannot be made or written is no error: the cache is only a shortcut.
inline constexpr size_t max_files = 64;
void write(const std::string& folder, uint64_t id, const code_sites& sites);

} // namespace tovrask::sweep_cache

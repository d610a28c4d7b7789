// Report pieces that arrive in any order, kept on disk in a file without a name until they are written out in order.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/unique_fd.h"

namespace tovrask::suite {

// The pieces of one report, one per entry, so that a suite's memory does not
// grow with its entries however large each entry's piece is. The file has no
// name (O_TMPFILE under $TMPDIR or /tmp): nothing stays behind, whatever ends
// the process. Throws std::runtime_error when the file cannot be made or
// written.
class spool {
public:
  explicit spool(size_t pieces);
  void put(size_t index, std::string_view piece);
  // The pieces in index order, in chunks of at most 1 MiB, `separator`
  // between one piece and the next; a piece never put is left out.
  void copy_in_order(const std::function<void(std::string_view)>& out, std::string_view separator) const;

private:
  unique_fd fd_;
  std::vector<std::pair<uint64_t, uint64_t>> at_; // offset and size per piece
  std::vector<bool> put_;
  uint64_t end_ = 0;
};

} // namespace tovrask::suite

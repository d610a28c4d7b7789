// The spool's nameless file: pieces appended as they come, read back by the index of their offsets.
#include "suite/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <stdexcept>
#include <string>

namespace tovrask::suite {

namespace {
// Pieces are laid end to end in one temporary file in the order they arrive, while a table by
// index remembers where each one lies. Putting 5 bytes for index 1 and then 3 for index 0 records
// {0, 5} and {5, 3}; copying out reads offset 5 first. Reads and writes carry their own offsets,
// so the file position is never relied on.
std::runtime_error failed(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }
} // namespace

spool::spool(size_t pieces) : at_(pieces, {0, 0}), put_(pieces) {
  const char* t = std::getenv("TMPDIR");
  std::string folder = t && *t ? t : "/tmp";
  fd_.reset(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd_) {
    // A file system without O_TMPFILE: a named file, unlinked at once.
    std::string name = folder + "/.tovrask-spool-XXXXXX";
    // mkostemp fills in the X's within name itself, so the unlink below removes the file just
    // made.
    fd_.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd_) throw failed("cannot make its spool in " + folder);
    ::unlink(name.c_str());
  }
}

void spool::put(size_t index, std::string_view piece) {
  // at() throws on an index out of range, which also guards the unchecked put_ below.
  at_.at(index) = {end_, piece.size()};
  put_[index] = true;
  for (size_t done = 0; done < piece.size();) {
    ssize_t n = ::pwrite(fd_.get(), piece.data() + done, piece.size() - done, static_cast<off_t>(end_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw failed("cannot write");
    done += static_cast<size_t>(n);
  }
  // Moves only after the whole piece is written; a short write just continues the loop.
  end_ += piece.size();
}

void spool::copy_in_order(const std::function<void(std::string_view)>& out, std::string_view separator) const {
  std::string chunk(1 << 20, '\0');
  bool first = true;
  for (size_t i = 0; i < at_.size(); ++i) {
    if (!put_[i]) continue;
    if (!first && !separator.empty()) out(separator);
    first = false;
    auto [offset, size] = at_[i];
    while (size > 0) {
      ssize_t n = ::pread(fd_.get(), chunk.data(), std::min<uint64_t>(size, chunk.size()), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw failed("cannot read back");
      out(std::string_view(chunk.data(), static_cast<size_t>(n)));
      offset += static_cast<uint64_t>(n);
      size -= static_cast<uint64_t>(n);
    }
  }
}

} // namespace tovrask::suite

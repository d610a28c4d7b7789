// ISO 9660 (ECMA-119): the primary volume descriptor, directory records, and one file's extent.
#include "iso_image.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>

#include "core/unique_fd.h"

namespace tovrask::files {

namespace {

// Finds one file in an ISO 9660 image and returns its bytes. iso_file checks the primary volume
// descriptor, takes the root directory's extent from it, and calls find_in for each path component
// until it holds the extent of the file itself. Reads go through read_at with explicit offsets, so
// no file position is shared between steps. Sizes taken from the image are compared with a bound
// before memory is allocated for them.
constexpr uint32_t sector = 2048;
constexpr uint32_t first_descriptor = 16;       // ECMA-119 8.1: the system area is sectors 0-15
constexpr uint32_t max_directory_bytes = 1 << 20;
constexpr uint32_t root_record_at = 156;         // ECMA-119 8.4.18: in the primary volume descriptor

// The last byte is widened before the shift, since 0x80 or more shifted by 24 does not fit a
// signed int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// True means that all the bytes were read: short reads are continued, and the end of the file
// counts as failure. A size of 0 succeeds at once, so an empty file yields an empty vector, not
// none.
bool read_at(int fd, uint64_t offset, uint8_t* to, size_t size) {
  while (size > 0) {
    ssize_t n = ::pread(fd, to, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    to += n, offset += n, size -= n;
  }
  return true;
}

unique_fd open_regular(const std::string& path) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return unique_fd();
  return fd;
}

// The primary volume descriptor: type 1, "CD001", version 1.
bool primary_descriptor(int fd, uint8_t (&d)[sector]) {
  if (!read_at(fd, uint64_t(first_descriptor) * sector, d, sector)) return false;
  return d[0] == 1 && std::string_view(reinterpret_cast<const char*>(d + 1), 5) == "CD001" && d[6] == 1;
}

// lba counts sectors of 2048 bytes, while size is in bytes.
struct extent {
  uint32_t lba, size;
  bool directory;
};

extent extent_of(const uint8_t* record) { return {le32(record + 2), le32(record + 10), (record[25] & 2) != 0}; }

// "NAME.EXT;1" and "NAME." are NAME.EXT and NAME, compared without case.
bool same_name(std::string_view recorded, std::string_view wanted) {
  recorded = recorded.substr(0, recorded.find(';'));
  if (!recorded.empty() && recorded.back() == '.') recorded.remove_suffix(1);
  if (recorded.size() != wanted.size()) return false;
  for (size_t i = 0; i < wanted.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(recorded[i])) != std::tolower(static_cast<unsigned char>(wanted[i]))) return false;
  return true;
}

// The record named `name` in the directory at `dir`. Records do not cross
// a sector; a zero length byte ends the sector's records (ECMA-119 6.8.1.1).
std::optional<extent> find_in(int fd, const extent& dir, std::string_view name) {
  if (dir.size > max_directory_bytes) return std::nullopt;
  std::vector<uint8_t> d(dir.size);
  if (!read_at(fd, uint64_t(dir.lba) * sector, d.data(), d.size())) return std::nullopt;
  for (size_t at = 0; at < d.size();) {
    uint8_t length = d[at];
    if (length == 0) {
      // Moves to the next sector boundary: from 2010 to 2048, and from 2048 to 4096.
      at = (at / sector + 1) * sector;
      continue;
    }
    // A record has 33 fixed bytes and then the name, so 34 is the least with a one-byte name. The
    // tests run in this order so that the name length at offset 32 is read only once it is known
    // to lie inside the buffer. The minimum also guarantees that the loop advances.
    if (length < 34 || at + length > d.size() || 33u + d[at + 32] > length) return std::nullopt;
    std::string_view recorded(reinterpret_cast<const char*>(&d[at + 33]), d[at + 32]);
    if (same_name(recorded, name)) return extent_of(&d[at]);
    at += length;
  }
  return std::nullopt;
}

} // namespace

bool is_iso9660(const std::string& path) {
  unique_fd fd = open_regular(path);
  uint8_t d[sector];
  return fd && primary_descriptor(fd.get(), d);
}

std::optional<std::vector<uint8_t>> iso_file(const std::string& path, const std::string& inside, uint64_t max_bytes) {
  unique_fd fd = open_regular(path);
  uint8_t d[sector];
  if (!fd || !primary_descriptor(fd.get(), d)) return std::nullopt;
  extent at = extent_of(d + root_record_at);
  for (size_t from = 0; from <= inside.size();) {
    size_t slash = inside.find('/', from);
    std::string_view part = std::string_view(inside).substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    // One past the end marks the last component as done. For "boot/tovrask.elf" (16 characters)
    // from goes 0, 5, 17.
    from = slash == std::string::npos ? inside.size() + 1 : slash + 1;
    // Leading, doubled and trailing slashes are ignored. An empty path therefore stays at the root
    // directory and is refused after the loop.
    if (part.empty()) continue;
    if (!at.directory) return std::nullopt;
    auto next = find_in(fd.get(), at, part);
    if (!next) return std::nullopt;
    at = *next;
  }
  if (at.directory || at.size > max_bytes) return std::nullopt;
  std::vector<uint8_t> bytes(at.size);
  if (!read_at(fd.get(), uint64_t(at.lba) * sector, bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
}

} // namespace tovrask::files

// The sweep's sites on disk: one file an image, checked whole against the image before any of it is believed.
#include "core/sweep_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/disasm.h"
#include "core/unique_fd.h"

namespace tovrask::sweep_cache {

namespace {

constexpr char file_magic[8] = {'T', 'V', 'S', 'W', 'E', 'E', 'P', '1'};
constexpr size_t lists = 10; // the lists of code_sites, in the order of `each_list`

struct header {
  char magic[8];
  uint64_t image;    // the file's content id
  uint64_t tool;     // the program that swept it (its rules)
  uint64_t checksum; // of the words after the header
  uint32_t counts[lists];
};
static_assert(sizeof(header) == 72, "the file's header has no padding: it is written as it lies in memory");

uint64_t fnv(std::span<const uint8_t> bytes, uint64_t h = 0xcbf29ce484222325ull) {
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// This program's file as the system names it now: a rebuilt tool, whose
// sweep may find other sites, reads none of the files an older one wrote.
uint64_t tool_identity() {
  static const uint64_t id = [] {
    struct stat s {};
    if (::stat("/proc/self/exe", &s) != 0) return uint64_t(0);
    const uint64_t parts[] = {uint64_t(s.st_dev), uint64_t(s.st_ino), uint64_t(s.st_size), uint64_t(s.st_mtim.tv_sec),
                              uint64_t(s.st_mtim.tv_nsec)};
    return fnv({reinterpret_cast<const uint8_t*>(parts), sizeof parts});
  }();
  return id;
}

// The plain lists as one kind of site each; calls are two words a site.
template <class Sites, class Fn> void each_list(Sites& s, Fn fn) {
  fn(s.magic), fn(s.spins), fn(s.string_ops), fn(s.msr), fn(s.hypercalls), fn(s.ud2), fn(s.cli), fn(s.sti), fn(s.starts);
}

std::string file_of(const std::string& folder, uint64_t id) {
  char name[64];
  std::snprintf(name, sizeof name, "/%016llx-%016llx.sites", static_cast<unsigned long long>(id),
                static_cast<unsigned long long>(tool_identity()));
  return folder + name;
}

// `n` bytes of code at `address`, from the one code range holding them all.
std::span<const uint8_t> code_at(const elf_image& image, uint32_t address, uint32_t n) {
  for (auto& r : image.code())
    if (address >= r.address && uint64_t(address - r.address) + n <= r.size) return image.file_bytes(r.file_offset + (address - r.address), n);
  return {};
}

// The bytes after the legacy prefixes of the instruction at `address` begin with `opcode`.
bool opcode_at(const elf_image& image, uint32_t address, std::initializer_list<uint8_t> opcode) {
  auto b = code_at(image, address, 1);
  uint32_t skip = 0;
  auto is_prefix = [](uint8_t x) {
    switch (x) {
    case 0xF0: case 0xF2: case 0xF3: case 0x2E: case 0x36: case 0x3E: case 0x26: case 0x64: case 0x65: case 0x66: case 0x67: return true;
    default: return false;
    }
  };
  while (!b.empty() && is_prefix(b[0]) && skip < 14) b = code_at(image, address + ++skip, 1);
  b = code_at(image, address + skip, static_cast<uint32_t>(opcode.size()));
  return b.size() == opcode.size() && std::equal(opcode.begin(), opcode.end(), b.begin());
}

bool exactly(const elf_image& image, uint32_t address, std::initializer_list<uint8_t> bytes) {
  auto b = code_at(image, address, static_cast<uint32_t>(bytes.size()));
  return b.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), b.begin());
}

// Every site is an instruction start of the list of starts and holds, in the
// image's bytes, the instruction its list says: a file can leave sites out,
// but not make one up.
bool holds_up(const code_sites& s, const elf_image& image) {
  if (!std::is_sorted(s.starts.begin(), s.starts.end())) return false;
  for (uint32_t a : s.starts)
    if (code_at(image, a, 1).empty()) return false;
  auto start = [&](uint32_t a) { return std::binary_search(s.starts.begin(), s.starts.end(), a); };
  auto all = [&](const std::vector<uint32_t>& v, auto ok) { return std::all_of(v.begin(), v.end(), [&](uint32_t a) { return start(a) && ok(a); }); };
  auto string_op = [&](uint32_t a) {
    return exactly(image, a, {0xF3, 0xA4}) || exactly(image, a, {0xF3, 0xA5}) || exactly(image, a, {0xF3, 0xAA}) || exactly(image, a, {0xF3, 0xAB});
  };
  for (auto& c : s.calls) {
    auto b = code_at(image, c.site, 5);
    if (!start(c.site) || b.size() != 5 || b[0] != 0xE8) return false;
    const uint32_t rel = b[1] | b[2] << 8 | b[3] << 16 | uint32_t(b[4]) << 24;
    if (c.target != c.site + 5 + rel) return false;
  }
  return all(s.magic, [&](uint32_t a) { return exactly(image, a, {0x87, 0xDB}); }) &&
         all(s.spins, [&](uint32_t a) { return jumps_to_itself(code_at(image, a, exactly(image, a, {0xEB}) ? 2 : 5)); }) &&
         all(s.string_ops, string_op) && all(s.hypercalls, [&](uint32_t a) { return exactly(image, a, {0xCD, 0xDE}); }) &&
         all(s.ud2, [&](uint32_t a) { return exactly(image, a, {0x0F, 0x0B}); }) &&
         all(s.cli, [&](uint32_t a) { return opcode_at(image, a, {0xFA}); }) &&
         all(s.sti, [&](uint32_t a) { return opcode_at(image, a, {0xFB}); }) &&
         all(s.msr, [&](uint32_t a) { return opcode_at(image, a, {0x0F, 0x30}) || opcode_at(image, a, {0x0F, 0x32}); });
}

// The oldest files of the folder go until `keep` are left (a file written
// at that moment may go too: the next process writes it again).
void prune(const std::string& folder, size_t keep) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::pair<int64_t, std::string>> files;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.find(".sites") == std::string::npos) continue; // ours, and those half written
    struct stat s {};
    if (::stat((folder + "/" + name).c_str(), &s) == 0) files.emplace_back(int64_t(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec, name);
  }
  ::closedir(d);
  if (files.size() <= keep) return;
  std::sort(files.begin(), files.end());
  for (size_t i = 0; i + keep < files.size(); ++i) ::unlink((folder + "/" + files[i].second).c_str());
}

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

} // namespace

std::string default_folder() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') return std::string(x) + "/tovrask/sweeps";
  if (const char* h = std::getenv("HOME"); h && *h == '/') return std::string(h) + "/.cache/tovrask/sweeps";
  return {};
}

std::optional<code_sites> read(const std::string& folder, uint64_t id, const elf_image& image) {
  if (folder.empty()) return std::nullopt;
  unique_fd fd(::open(file_of(folder, id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022)) return std::nullopt;
  // No list can hold more entries than the image has code bytes.
  uint64_t code_bytes = 0;
  for (auto& r : image.code()) code_bytes += r.size;
  const uint64_t bound = sizeof(header) + (lists + 1) * 4 * code_bytes;
  if (uint64_t(st.st_size) < sizeof(header) || uint64_t(st.st_size) > bound) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::pread(fd.get(), bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    at += static_cast<size_t>(n);
  }
  header h;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (std::memcmp(h.magic, file_magic, sizeof file_magic) != 0 || h.image != id || h.tool != tool_identity()) return std::nullopt;
  uint64_t words = 0;
  for (size_t i = 0; i < lists; ++i) {
    if (h.counts[i] > code_bytes) return std::nullopt;
    words += uint64_t(h.counts[i]) * (i == lists - 1 ? 2 : 1); // the calls last, two words each
  }
  std::span<const uint8_t> payload(bytes.data() + sizeof h, bytes.size() - sizeof h);
  if (payload.size() != words * 4 || fnv(payload) != h.checksum) return std::nullopt;
  code_sites s;
  size_t list = 0, at = 0;
  auto word = [&] {
    uint32_t w;
    std::memcpy(&w, payload.data() + 4 * at++, 4);
    return w;
  };
  each_list(s, [&](std::vector<uint32_t>& v) {
    v.resize(h.counts[list++]);
    for (auto& a : v) a = word();
  });
  s.calls.resize(h.counts[list]);
  for (auto& c : s.calls) c.site = word(), c.target = word();
  if (!holds_up(s, image)) return std::nullopt;
  return s;
}

void write(const std::string& folder, uint64_t id, const code_sites& sites) {
  if (folder.empty()) return;
  // The folder and its parents as `mkdir -p` makes them, ours alone.
  for (size_t at = 1; at != std::string::npos; at = folder.find('/', at + 1)) ::mkdir(folder.substr(0, at).c_str(), 0700);
  ::mkdir(folder.c_str(), 0700);
  header h{};
  std::memcpy(h.magic, file_magic, sizeof file_magic);
  h.image = id;
  h.tool = tool_identity();
  std::vector<uint32_t> words;
  size_t list = 0;
  each_list(sites, [&](const std::vector<uint32_t>& v) {
    h.counts[list++] = static_cast<uint32_t>(v.size());
    words.insert(words.end(), v.begin(), v.end());
  });
  h.counts[list] = static_cast<uint32_t>(sites.calls.size());
  for (auto& c : sites.calls) words.push_back(c.site), words.push_back(c.target);
  h.checksum = fnv({reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4});
  const std::string final_name = file_of(folder, id);
  std::string temporary = final_name + ".XXXXXX";
  unique_fd fd(::mkstemp(temporary.data()));
  if (!fd) return;
  const bool written = write_all(fd.get(), &h, sizeof h) && write_all(fd.get(), words.data(), words.size() * 4);
  fd.reset();
  if (!written || ::rename(temporary.c_str(), final_name.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return;
  }
  prune(folder, max_files);
}

} // namespace tovrask::sweep_cache

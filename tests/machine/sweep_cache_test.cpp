// The sweep's sites kept on disk: read back as swept, and never believed from a file cut short, altered, forged or not ours.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/program.h"
#include "core/sweep_cache.h"

using namespace tovrask;
namespace fs = std::filesystem;

namespace {

// Checks that code sites kept on disk are returned when the file is whole, ours and true to the
// image, and refused otherwise. Each cache test works in its own temporary folder: a file gets
// there through program::load or sweep_cache::write, is damaged, forged or raced over, and
// sweep_cache::read must then give the right sites or nothing. The sites of one shared probe
// program are the reference, compared here field by field, with a call packed as site in the high
// half and target in the low half. The last test changes the process environment and puts it back.
bool same(const code_sites& a, const code_sites& b) {
  auto calls = [](const code_sites& s) {
    std::vector<uint64_t> v;
    for (auto& c : s.calls) v.push_back(uint64_t(c.site) << 32 | c.target);
    return v;
  };
  return a.magic == b.magic && a.spins == b.spins && a.string_ops == b.string_ops && a.msr == b.msr && a.hypercalls == b.hypercalls &&
         a.ud2 == b.ud2 && a.cli == b.cli && a.sti == b.sti && a.starts == b.starts && calls(a) == calls(b);
}

// A folder of its own under TMPDIR, gone with the test.
struct cache_folder {
  std::string path;
  cache_folder() {
    // mkdtemp writes the unique ending over the six X's in place, so it needs the string's own
    // writable buffer.
    std::string t = (fs::temp_directory_path() / "sweeps.XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~cache_folder() { fs::remove_all(path); }
  std::vector<fs::path> files() const { return {fs::directory_iterator(path), fs::directory_iterator()}; }
  // No file and several files both give an empty name, so one check for empty catches either.
  std::string only_file() const {
    auto f = files();
    return f.size() == 1 ? f[0].string() : "";
  }
};

const program& probe() {
  // Loaded at the first call and shared from then on. The racing threads below may be the first
  // callers when their test runs alone; the language makes them wait for a single initialisation.
  static const program p = program::load(PROBE_ELF);
  return p;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Truncating rewrites the same file, so its owner and mode stay as they were and a refusal
// afterwards is about the bytes. The temporary stream closes at the end of the statement, before
// anyone reads.
void spill(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }

TEST(sweep_cache, a_second_load_reads_the_sites_the_first_one_swept) {
  cache_folder c;
  // Empty lists would compare equal whatever the cache did, so the probe must have something to
  // lose.
  ASSERT_FALSE(probe().sites.magic.empty() || probe().sites.calls.empty() || probe().sites.spins.empty()) << "a probe with sites of each kind";
  program first = program::load(PROBE_ELF, c.path);
  ASSERT_FALSE(c.only_file().empty());
  // Read directly, because a second load that swept again would give the same sites and hide a
  // file that was never usable.
  auto kept = sweep_cache::read(c.path, first.id, first.image);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(same(*kept, probe().sites));
  program second = program::load(PROBE_ELF, c.path);
  EXPECT_TRUE(same(second.sites, probe().sites));
  EXPECT_EQ(second.id, probe().id);
}

// The file as written, then changed: each change is seen and the sites
// are swept again (read gives nothing).
TEST(sweep_cache, a_file_cut_short_altered_or_grown_is_not_believed) {
  struct {
    const char* name;
    // Takes the bytes by value and returns the changed copy. The edits of single bytes cannot
    // leave the old value: XOR with a nonzero mask flips a bit, and adding one to the byte at 32
    // changes it even when it wraps.
    std::function<std::string(std::string)> change;
  } rows[] = {
      {"empty", [](std::string) { return std::string(); }},
      {"cut inside the header", [](std::string b) { return b.substr(0, 20); }},
      {"cut by one word", [](std::string b) { return b.substr(0, b.size() - 4); }},
      {"one more word", [](std::string b) { return b + std::string(4, '\0'); }},
      {"a site's byte flipped", [](std::string b) { return b.at(b.size() - 9) ^= 0x40, b; }},
      {"a count raised", [](std::string b) { return b.replace(32, 1, 1, char(b.at(32) + 1)); }},
      {"another magic", [](std::string b) { return b.at(0) = 'X', b; }},
      {"another image's id", [](std::string b) { return b.at(8) ^= 1, b; }},
  };
  for (auto& r : rows) {
    cache_folder c;
    sweep_cache::write(c.path, probe().id, probe().sites);
    const std::string file = c.only_file();
    ASSERT_FALSE(file.empty()) << r.name;
    // The control: the untouched file is accepted, so the refusal below comes from the change
    // alone.
    ASSERT_TRUE(sweep_cache::read(c.path, probe().id, probe().image)) << r.name << ": as written";
    spill(file, r.change(slurp(file)));
    EXPECT_FALSE(sweep_cache::read(c.path, probe().id, probe().image)) << r.name;
    // This load has to come before the last read, since it is what replaces the bad file with a
    // good one.
    EXPECT_TRUE(same(program::load(PROBE_ELF, c.path).sites, probe().sites)) << r.name << ": swept again";
    EXPECT_TRUE(sweep_cache::read(c.path, probe().id, probe().image)) << r.name << ": and written afresh";
  }
}

// Whole, with the right sums, and still false: a site where the image holds
// no such instruction, or no instruction starts.
TEST(sweep_cache, a_well_formed_file_naming_a_site_the_image_lacks_is_not_believed) {
  const code_sites& real = probe().sites;
  // An instruction start that is not the first magic site. With starts 0x100, 0x102 and the first
  // magic site at 0x100 this picks 0x102; with that site at 0x102 it picks 0x100.
  const uint32_t not_magic = real.starts[0] == real.magic[0] ? real.starts[1] : real.starts[0];
  struct {
    const char* name;
    std::function<void(code_sites&)> forge;
  } rows[] = {
      {"a magic site at another instruction", [&](code_sites& s) { s.magic.push_back(not_magic); }},
      {"a spin at another instruction", [&](code_sites& s) { s.spins.push_back(s.magic[0]); }},
      {"a call to elsewhere", [&](code_sites& s) { s.calls[0].target += 4; }},
      {"a site between instruction starts", [&](code_sites& s) { s.starts.erase(std::find(s.starts.begin(), s.starts.end(), s.magic[0])); }},
      {"a start outside the code", [&](code_sites& s) { s.starts.push_back(0xFFFFFFF0); }},
      {"starts out of order", [&](code_sites& s) { std::swap(s.starts[0], s.starts[1]); }},
  };
  for (auto& r : rows) {
    cache_folder c;
    // A copy, because real refers to the shared probe's own sites and a forgery there would spoil
    // the later rows and tests.
    code_sites forged = real;
    r.forge(forged);
    // The forgery goes through the ordinary writer, so nothing but a comparison with the image can
    // expose it.
    sweep_cache::write(c.path, probe().id, forged);
    EXPECT_FALSE(sweep_cache::read(c.path, probe().id, probe().image)) << r.name;
  }
}

// A file another user could have written, or one reached through a link.
TEST(sweep_cache, a_file_not_ours_alone_is_not_read) {
  struct {
    const char* name;
    std::function<void(const std::string&)> make;
  } rows[] = {
      {"writable by the group", [](const std::string& f) { ::chmod(f.c_str(), 0620); }},
      {"writable by anyone", [](const std::string& f) { ::chmod(f.c_str(), 0602); }},
      {"owned by another user", [](const std::string& f) {
         if (::geteuid() == 0) {
           // A failed ASSERT returns from this lambda only; the loop would still go on to its
           // read.
           ASSERT_EQ(::chown(f.c_str(), 4242, 4242), 0);
         }
       }},
      {"a link to the real file", [](const std::string& f) {
         // The old name still leads to the same bytes, so the link itself is the one thing that
         // differs.
         fs::rename(f, f + ".real");
         fs::create_symlink(f + ".real", f);
       }},
  };
  for (auto& r : rows) {
    if (std::string(r.name) == "owned by another user" && ::geteuid() != 0) continue; // only root can give a file away
    cache_folder c;
    sweep_cache::write(c.path, probe().id, probe().sites);
    r.make(c.only_file());
    EXPECT_FALSE(sweep_cache::read(c.path, probe().id, probe().image)) << r.name;
  }
}

// Writers racing over one file and readers beside them: a reader finds the
// whole file or none, and nothing half written is left behind.
TEST(sweep_cache, writers_at_once_leave_one_whole_file_and_readers_never_see_half) {
  cache_folder c;
  std::vector<std::thread> threads;
  // Atomic because both readers count at the same time.
  std::atomic<int> wrong{0}, read_whole{0};
  for (int w = 0; w < 4; ++w)
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) sweep_cache::write(c.path, probe().id, probe().sites);
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      // Getting nothing is allowed, as a read may come before the first write; a result that
      // differs from the probe's sites counts as wrong.
      for (int i = 0; i < 200; ++i)
        if (auto s = sweep_cache::read(c.path, probe().id, probe().image)) same(*s, probe().sites) ? ++read_whole : ++wrong;
    });
  // The threads hold references to the folder and the counters, so they must end before the checks
  // and before the folder is removed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(c.files().size(), 1u) << "one file, no temporary ones left";
  EXPECT_TRUE(sweep_cache::read(c.path, probe().id, probe().image));
}

TEST(sweep_cache, the_folder_keeps_a_bounded_number_of_files) {
  cache_folder c;
  // Six more ids than the limit, all with the same sites; an exact count of max_files afterwards
  // means older or newer files made room.
  for (uint64_t id = 1; id <= sweep_cache::max_files + 6; ++id) sweep_cache::write(c.path, id, probe().sites);
  EXPECT_EQ(c.files().size(), sweep_cache::max_files);
}

TEST(sweep_cache, the_folder_follows_xdg_cache_home_then_home_and_is_none_without_either) {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // Copied now because setenv and unsetenv may invalidate what getenv returned. From here on the
  // two pointers serve only as a record of whether the variable was set.
  const std::string saved_xdg = xdg ? xdg : "", saved_home = home ? home : "";
  ::setenv("XDG_CACHE_HOME", "/x/cache", 1);
  EXPECT_EQ(sweep_cache::default_folder(), "/x/cache/tovrask/sweeps");
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(sweep_cache::default_folder(), "/h/.cache/tovrask/sweeps");
  ::setenv("HOME", "relative", 1);
  // A relative HOME gives no folder at all, not one under the current directory. XDG_CACHE_HOME is
  // still unset here.
  EXPECT_EQ(sweep_cache::default_folder(), "");
  ::unsetenv("HOME");
  EXPECT_EQ(sweep_cache::default_folder(), "");
  EXPECT_FALSE(sweep_cache::read("", probe().id, probe().image));
  // Both variables are unset by now, so one that was missing at the start needs no restoring.
  if (xdg) ::setenv("XDG_CACHE_HOME", saved_xdg.c_str(), 1);
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

} // namespace

// The tool's output file: written whole through a file beside it, and never through anything but a regular file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tool/options.h"
#include "tool/output_file.h"

namespace {

using tovrask::tool::input_error;
using tovrask::tool::write_output_file;

// Checks that write_output_file creates or replaces a regular file in full, and throws input_error
// for anything else while leaving what was there untouched. Each test works in a folder of its
// own, made by the constructor and removed with its contents by the destructor. Counting the
// folder's entries after the writes shows whether something was left beside the expected files.
struct folder {
  std::string dir;
  folder() {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a string
    // literal.
    char t[] = "/tmp/tovrask_output_XXXXXX";
    dir = mkdtemp(t);
  }
  ~folder() { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string path(const char* name) const { return dir + "/" + name; }
  int entries() const {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    while (auto* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
  }
};

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(output_file, a_new_or_existing_regular_file_gets_the_whole_text_and_nothing_is_left_beside_it) {
  folder f;
  write_output_file(f.path("new.info"), "first\n");
  EXPECT_EQ(slurp(f.path("new.info")), "first\n");
  write_output_file(f.path("new.info"), "second, longer\n");
  EXPECT_EQ(slurp(f.path("new.info")), "second, longer\n");
  EXPECT_EQ(f.entries(), 1);
  struct stat st {};
  ASSERT_EQ(stat(f.path("new.info").c_str(), &st), 0);
  // The mask can only be read by setting it, so the second call puts it back. With a mask of 022
  // the file must have mode 0644, as if created directly and not with a temporary's narrower mode.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(output_file, anything_but_a_regular_file_is_refused_and_left_as_it_was) {
  folder f;
  std::ofstream(f.path("victim")) << "keep me";
  ASSERT_EQ(symlink(f.path("victim").c_str(), f.path("link").c_str()), 0);
  ASSERT_EQ(symlink(f.path("nowhere").c_str(), f.path("dangling").c_str()), 0);
  ASSERT_EQ(mkdir(f.path("dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(f.path("fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "dangling", "dir", "fifo", "no_such_dir/file"}) {
    EXPECT_THROW(write_output_file(f.path(name), "text"), input_error) << name;
  }
  EXPECT_THROW(write_output_file("/dev/null", "text"), input_error);
  EXPECT_THROW(write_output_file("", "text"), input_error);
  EXPECT_EQ(slurp(f.path("victim")), "keep me");
  // Writing through the dangling link would have created its target.
  EXPECT_EQ(access(f.path("nowhere").c_str(), F_OK), -1);
  EXPECT_EQ(f.entries(), 5); // victim, link, dangling, dir, fifo: no temporary left
}

} // namespace

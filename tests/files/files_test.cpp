// Files the user names: read within the bound, even one that grows; written with the umask's mode; no temporary
// left when a termination signal ends the process mid-write.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "input_file.h"
#include "output_file.h"

namespace fs = std::filesystem;
using namespace tovrask::files;

namespace {

// A fresh folder of the test's own, removed at the end.
struct folder {
  fs::path path;
  explicit folder(const std::string& name) : path(fs::temp_directory_path() / (name + "." + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~folder() { fs::remove_all(path); }
  std::vector<std::string> entries() const {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(path)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  std::string slurp(const std::string& name) const {
    std::ifstream in(path / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST(input_file, the_bound_holds_at_its_edge_and_for_a_file_that_grows_while_read) {
  folder d("tovrask-files-input");
  constexpr uint64_t bound = 4096;
  std::ofstream(d.path / "exact", std::ios::binary) << std::string(bound, 'x');
  std::ofstream(d.path / "over", std::ios::binary) << std::string(bound + 1, 'x');
  // procfs gives its files the size 0 and then more bytes than that: the
  // check at open passes, the read must still stop at the bound.
  const struct {
    const char* name;
    std::string path;
    uint64_t bound;
    bool read;
  } rows[] = {
      {"exactly the bound", (d.path / "exact").string(), bound, true},
      {"one byte over it", (d.path / "over").string(), bound, false},
      {"grows past it while read", "/proc/self/status", 16, false},
      {"grows, within it", "/proc/self/status", 1u << 20, true},
  };
  for (auto& r : rows) {
    if (r.read) {
      std::vector<uint8_t> bytes;
      ASSERT_NO_THROW(bytes = read_regular_file(r.path, r.bound)) << r.name;
      EXPECT_LE(bytes.size(), r.bound) << r.name;
      EXPECT_GT(bytes.size(), 16u) << r.name;
    } else {
      EXPECT_THROW(read_regular_file(r.path, r.bound), input_file_error) << r.name;
    }
  }
  EXPECT_NO_THROW(check_regular_file(rows[0].path, bound));
  EXPECT_THROW(check_regular_file(rows[1].path, bound), input_file_error);
}

// The written file has the mode a new file gets under the process's umask,
// whatever mode the file it replaces had.
TEST(output_file, a_written_file_has_the_mode_the_umask_leaves) {
  folder d("tovrask-files-mode");
  const struct {
    mode_t umask;
    bool existing;
    mode_t mode;
  } rows[] = {
      {022, false, 0644}, {077, false, 0600}, {0, false, 0666}, {027, true, 0640},
  };
  for (auto& r : rows) {
    std::string path = (d.path / "report.txt").string();
    fs::remove(path);
    if (r.existing) {
      std::ofstream(path) << "old";
      ::chmod(path.c_str(), 0400);
    }
    mode_t before = ::umask(r.umask);
    write_output_file(path, "new");
    ::umask(before);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, r.mode) << "umask " << std::oct << r.umask;
    EXPECT_EQ(d.slurp("report.txt"), "new");
  }
}

// A child writes a report large enough to be caught mid-write; the signal
// arrives once its temporary is there. The process still ends by that
// signal, the old report stays as it was and nothing else is left.
TEST(output_file, a_termination_signal_mid_write_leaves_no_temporary) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    folder d("tovrask-files-signal");
    std::ofstream(d.path / "report.json") << "old";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string big(256u << 20, 'x');
      try {
        write_output_file((d.path / "report.json").string(), big);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (d.entries().size() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    bool appeared = d.entries().size() == 2;
    ::kill(child, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(appeared) << "the temporary never appeared";
    ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << sig << ": the write was not cut short (status " << status << ")";
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(d.entries(), std::vector<std::string>{"report.json"}) << "signal " << sig;
    EXPECT_EQ(d.slurp("report.json"), "old") << "signal " << sig;
  }
}

} // namespace

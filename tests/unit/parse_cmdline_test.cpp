// Checks how the multiboot command line becomes argc, argv and envp.
#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/multiboot.h"
#include "boot/startup.h"
#include "support/seams.h"

namespace {

// What parse_cmdline asked of _malloc, and what it got.
struct malloc_calls {
  std::vector<uint32_t> sizes;
  std::vector<void*> blocks;
  bool refuse = false;
};

malloc_calls& mallocs() {
  static malloc_calls record;
  return record;
}

void reset_mallocs() {
  for (void* block : mallocs().blocks) std::free(block);
  mallocs() = malloc_calls{};
}

} // namespace

// Stands in for the kernel's _malloc: a host block of exactly the size asked
// for, so that the sanitizer catches any write past it.
extern "C" void* _malloc(uint32_t size) {
  mallocs().sizes.push_back(size);
  if (mallocs().refuse) return nullptr;
  void* block = std::malloc(size);
  mallocs().blocks.push_back(block);
  return block;
}

namespace {

using strings = std::vector<std::string>;

uint32_t address_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

struct parse_result {
  int argc = -1;
  char** argv = nullptr;
  char** envp = nullptr;
};

parse_result run(multiboot_info info) {
  parse_result result;
  parse_cmdline(&info, &result.argc, &result.argv, &result.envp);
  return result;
}

multiboot_info record_for(char* line) {
  multiboot_info info{};
  info.flags = MULTIBOOT_MEMORY | MULTIBOOT_CMDLINE;
  info.cmdline = address_of(line);
  return info;
}

strings collect(char** vector) {
  strings words;
  while (*vector) words.emplace_back(*vector++);
  return words;
}

// Checks the block layout every parsed line must have: one _malloc of
// argc + envc + 2 pointers, argv at its start, envp after argv's null, both
// null-terminated, and every word pointing into the line itself.
void expect_block_layout(const parse_result& r, const char* line, size_t length) {
  ASSERT_EQ(mallocs().sizes.size(), 1u);
  ASSERT_EQ(mallocs().blocks.size(), 1u);
  ASSERT_GE(r.argc, 0);
  const size_t argc = static_cast<size_t>(r.argc);
  EXPECT_EQ(r.argv, static_cast<char**>(mallocs().blocks[0]));
  EXPECT_EQ(r.argv[argc], nullptr);
  EXPECT_EQ(r.envp, r.argv + argc + 1);
  size_t envc = 0;
  while (r.envp[envc]) ++envc;
  EXPECT_EQ(mallocs().sizes[0], (argc + envc + 2) * sizeof(char*));
  for (char** vector : {r.argv, r.envp})
    for (char** word = vector; *word; ++word) {
      EXPECT_GE(*word, line);
      EXPECT_LT(*word, line + length);
    }
}

class ParseCmdline : public ::testing::Test {
protected:
  void SetUp() override {
    seam::reset();
    reset_mallocs();
  }
  void TearDown() override { reset_mallocs(); }
};

TEST_F(ParseCmdline, SortsWordsIntoArgumentsAndEnvironment) {
  struct parse_case {
    const char* name;
    std::string line;
    strings argv;
    strings envp;
  };
  const parse_case table[] = {
      {"five words", "/boot/kernel debug x=1 verbose y=",
       {"/boot/kernel", "debug", "verbose"}, {"x=1", "y="}},
      {"runs of delimiters at both ends", "  a \t\n b  ", {"a", "b"}, {}},
      {"each delimiter alone", "a\fb\nc\rd\te\vf g", {"a", "b", "c", "d", "e", "f", "g"}, {}},
      {"empty line", "", {}, {}},
      {"only delimiters", " \f\n\r\t\v \t", {}, {}},
      {"every word has =", "a=1 =b c= d=e=f", {}, {"a=1", "=b", "c=", "d=e=f"}},
      {"a lone =", "=", {}, {"="}},
      {"first word in the environment", "a=b k", {"k"}, {"a=b"}},
      {"control bytes belong to words", "\x01x\x7f \x1b", {"\x01x\x7f", "\x1b"}, {}},
      {"bytes above 0x7F belong to words", "\xe9t\xe9 \xa0=\xff", {"\xe9t\xe9"}, {"\xa0=\xff"}},
  };
  for (const parse_case& row : table) {
    SCOPED_TRACE(row.name);
    reset_mallocs();
    std::string line = row.line;
    const parse_result r = run(record_for(line.data()));
    expect_block_layout(r, line.data(), line.size());
    EXPECT_EQ(r.argc, static_cast<int>(row.argv.size()));
    EXPECT_EQ(collect(r.argv), row.argv);
    EXPECT_EQ(collect(r.envp), row.envp);
  }
}

TEST_F(ParseCmdline, CutsTheLineInPlace) {
  std::string line = "/boot/kernel debug x=1 verbose y=";
  const parse_result r = run(record_for(line.data()));

  EXPECT_EQ(mallocs().sizes, std::vector<uint32_t>{7 * 4});
  EXPECT_EQ(line, std::string("/boot/kernel\0debug\0x=1\0verbose\0y=", 33));
  char* base = line.data();
  char* const expected[] = {base, base + 13, base + 23, nullptr, base + 19, base + 31, nullptr};
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(r.argv[i], expected[i]) << i;
  EXPECT_EQ(r.envp, r.argv + 4);
}

TEST_F(ParseCmdline, WithoutACommandLineUsesTheDefaultVectorAndAllocatesNothing) {
  char line[] = "ignored x=1";
  multiboot_info info = record_for(line);
  info.flags = MULTIBOOT_MEMORY;
  const parse_result r = run(info);

  EXPECT_EQ(r.argc, 1);
  EXPECT_EQ(r.argv, default_argv);
  EXPECT_STREQ(r.argv[0], "kernel");
  EXPECT_EQ(r.argv[1], nullptr);
  EXPECT_EQ(r.envp, &default_argv[1]);
  EXPECT_TRUE(mallocs().sizes.empty());
  EXPECT_STREQ(line, "ignored x=1");
}

// The flag without a line: tokenising address 0 would cut NULs into the
// real-mode interrupt table. As no line at all, and nothing allocated.
TEST_F(ParseCmdline, ALineAtAddressZeroIsNoLine) {
  multiboot_info info{};
  info.flags = MULTIBOOT_MEMORY | MULTIBOOT_CMDLINE;
  info.cmdline = 0;
  const parse_result r = run(info);

  EXPECT_EQ(r.argc, 1);
  EXPECT_EQ(r.argv, default_argv);
  EXPECT_STREQ(r.argv[0], "kernel");
  EXPECT_EQ(r.envp, &default_argv[1]);
  EXPECT_TRUE(mallocs().sizes.empty());
}

TEST_F(ParseCmdline, NoMemoryForTheVectorsPanics) {
  mallocs().refuse = true;
  std::string line = "kernel a=1 b";
  const std::optional<std::string> message = seam::catch_panic([&] { run(record_for(line.data())); });

  ASSERT_TRUE(message.has_value()) << "parse_cmdline returned without memory";
  EXPECT_EQ(*message, "No memory to parse command line");
  EXPECT_EQ(mallocs().sizes, std::vector<uint32_t>{(2 + 1 + 2) * 4});
  // The line has already been cut into words when the allocation fails.
  EXPECT_EQ(line, std::string("kernel\0a=1\0b", 12));
}

// A line far longer than the 4 KiB boot stack could hold per-word scratch for.
struct long_line {
  std::string text;
  strings argv;
  strings envp;
};

long_line make_long_line(size_t length) {
  static const char delimiters[] = " \f\n\r\t\v";
  long_line line;
  for (size_t i = 0;; ++i) {
    std::string word = i % 3 == 2 ? "e" + std::to_string(i) + "=" + std::to_string(i % 7)
                                  : "w" + std::to_string(i);
    std::string gap(1 + i % 2, delimiters[i % 6]);
    if (line.text.size() + gap.size() + word.size() > length) break;
    line.text += gap + word;
    (i % 3 == 2 ? line.envp : line.argv).push_back(word);
  }
  line.text.append(length - line.text.size(), ' ');
  return line;
}

struct thread_job {
  multiboot_info info;
  parse_result result;
};

void* parse_on_thread(void* argument) {
  auto* job = static_cast<thread_job*>(argument);
  parse_cmdline(&job->info, &job->result.argc, &job->result.argv, &job->result.envp);
  return nullptr;
}

// A thread stack of our own, painted so that its depth of use shows, above
// a wide inaccessible band so that a frame reaching far past it faults
// instead of landing in some other mapping.
class painted_stack {
public:
  static constexpr size_t SIZE = 256 * 1024;
  static constexpr size_t GUARD = 8 * 1024 * 1024;
  static constexpr unsigned char PAINT = 0xA5;

  painted_stack() {
    void* p = mmap(nullptr, GUARD + SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    area = static_cast<unsigned char*>(p);
    if (mprotect(area + GUARD, SIZE, PROT_READ | PROT_WRITE) != 0) return;
    std::memset(area + GUARD, PAINT, SIZE);
    ready = true;
  }
  ~painted_stack() {
    if (area) munmap(area, GUARD + SIZE);
  }
  void* base() const { return area + GUARD; }
  size_t bytes_used() const {
    const unsigned char* stack = area + GUARD;
    size_t untouched = 0;
    while (untouched < SIZE && stack[untouched] == PAINT) ++untouched;
    return SIZE - untouched;
  }

  bool ready = false;

private:
  unsigned char* area = nullptr;
};

TEST_F(ParseCmdline, LineOfHundredThousandCharactersNeedsNoStackScratch) {
  long_line line = make_long_line(100000);
  ASSERT_EQ(line.text.size(), 100000u);
  ASSERT_GT(line.argv.size() + line.envp.size(), 10000u);

  painted_stack stack;
  ASSERT_TRUE(stack.ready);
  thread_job job{record_for(line.text.data()), {}};
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstack(&attributes, stack.base(), painted_stack::SIZE), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, parse_on_thread, &job), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);

  // Pointer scratch for this line would take 800 KB; the thread itself,
  // the sanitizers and the _malloc stand-in stay within a few KiB.
  EXPECT_LT(stack.bytes_used(), 32u * 1024);

  const parse_result& r = job.result;
  expect_block_layout(r, line.text.data(), line.text.size());
  EXPECT_EQ(r.argc, static_cast<int>(line.argv.size()));
  const strings argv = collect(r.argv);
  const strings envp = collect(r.envp);
  EXPECT_EQ(argv.size(), line.argv.size());
  EXPECT_EQ(envp.size(), line.envp.size());
  for (size_t i : {size_t{0}, size_t{1}, argv.size() / 2, argv.size() - 1})
    EXPECT_EQ(argv.at(i), line.argv.at(i)) << "argv[" << i << "]";
  for (size_t i : {size_t{0}, envp.size() / 2, envp.size() - 1})
    EXPECT_EQ(envp.at(i), line.envp.at(i)) << "envp[" << i << "]";
  EXPECT_TRUE(argv == line.argv);
  EXPECT_TRUE(envp == line.envp);
}

} // namespace

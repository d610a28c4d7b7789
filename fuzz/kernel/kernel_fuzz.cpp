// The real kernel image on the in-process machine, one boot per input, steered by the guest's own edges; a boot
// that ends other than its documented end, or breaks a documented property on the way, is a finding.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "boot_input.h"
#include "expectation.h"
#include "image_path.h"
#include "run/introspect.h"
#include "run/machine.h"
#include "judge/verdict.h"

// Leaks are not looked for between runs (kept engines are not leaks, and the
// scan of guest memory would cost more than the runs), and allocations keep
// a short stack: the machine allocates for every trace event.
extern "C" const char* __asan_default_options() { return "detect_leaks=0:malloc_context_size=3"; }

// The guest's edges, hashed, as libFuzzer's extra counters: inputs that make
// the kernel take new paths are kept, not only those new to the harness.
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t guest_edges[1 << 16];

namespace {

using namespace tovrask;

// TOVRASK_FUZZ_IMAGE boots another build of the kernel (a scratch build
// with a fault put back, to see how soon it is found).
const program& image() {
  static const program p = program::load(std::getenv("TOVRASK_FUZZ_IMAGE") ? std::getenv("TOVRASK_FUZZ_IMAGE") : tovrask::fuzz::image_path());
  return p;
}

class edge_counter final : public block_observer {
public:
  void entered(uint32_t address, uint32_t) override {
    uint32_t edge = (address ^ (previous_ >> 1)) * 0x9E3779B1u;
    ++guest_edges[edge >> 16];
    previous_ = address;
  }
  void left(uint32_t, uint32_t, uint32_t) override {}
  void emulated() override {}

private:
  uint32_t previous_ = 0;
};

class write_check final : public write_observer {
public:
  explicit write_check(const fuzz::spans& allowed) : allowed_(allowed), last_(allowed_.empty() ? &none_ : &*allowed_.begin()) {}
  void written(uint32_t address, uint32_t size, uint32_t eip) override {
    uint64_t end = uint64_t(address) + size;
    // Stores come in runs (the stack, one block, the screen): the span that
    // held the last one is asked first.
    if (last_->first <= address && end <= last_->second) return;
    auto it = std::upper_bound(allowed_.begin(), allowed_.end(), std::pair{address, 0xFFFFFFFFu});
    // The span that starts at or below the address must hold the whole store.
    bool inside = false;
    for (auto i = it; i != allowed_.begin();) {
      --i;
      if (i->first <= address && end <= i->second) inside = true, last_ = &*i;
      if (inside || i->second <= address) break;
    }
    if (!inside && !bad_) bad_ = {address, size, eip};
  }
  struct store {
    uint32_t address, size, eip;
  };
  std::optional<store> bad_;

private:
  const fuzz::spans& allowed_;
  static constexpr std::pair<uint32_t, uint32_t> none_{1, 0}; // holds no store
  const std::pair<uint32_t, uint32_t>* last_;
};

// The few documented stops, each compiled once.
const std::regex& compiled(const std::string& pattern) {
  static std::map<std::string, std::regex> cache;
  auto it = cache.find(pattern);
  if (it == cache.end()) it = cache.emplace(pattern, std::regex(pattern)).first;
  return it->second;
}

[[noreturn]] void finding(const fuzz::boot& b, const machine& m, const std::string& what) {
  std::fprintf(stderr, "\n*** kernel finding: %s\n*** boot: %s\n", what.c_str(), b.describe().c_str());
  for (auto& line : m.result().log) std::fprintf(stderr, "*** log: %s\n", line.c_str());
  std::abort();
}

std::string hex(uint32_t v) {
  char s[16];
  std::snprintf(s, sizeof s, "%#x", v);
  return s;
}

std::vector<std::string> strings_at(const machine& m, uint32_t vector, size_t bound) {
  std::vector<std::string> out;
  for (size_t i = 0; i < bound; ++i) {
    auto p = m.peek32(vector + 4 * uint32_t(i));
    if (!p || !*p) break;
    out.push_back(m.read_text(*p).value_or("<unreadable>"));
  }
  return out;
}

void check_at_test_main(const fuzz::boot& b, const machine& m, const fuzz::expectation& x) {
  uint32_t esp = m.read(reg::esp);
  uint32_t info = fuzz::word_at(m, esp + 4), argc = fuzz::word_at(m, esp + 8), argv = fuzz::word_at(m, esp + 12),
           envp = fuzz::word_at(m, esp + 16);
  if (info != x.info) finding(b, m, "test_main's information pointer is " + hex(info) + ", not " + hex(x.info));
  if (argc != x.argc) finding(b, m, "argc is " + std::to_string(argc) + ", not " + std::to_string(x.argc));
  auto args = strings_at(m, argv, x.argv.size() + 2);
  if (args != x.argv) finding(b, m, "argv is not the line's words without \"=\" (" + std::to_string(args.size()) + " words)");
  if (x.envp_null ? envp != 0 : strings_at(m, envp, x.envp.size() + 2) != x.envp)
    finding(b, m, "envp is not the line's words with \"=\"");
  auto regions = walk_lmm(m);
  if (regions.size() != x.regions.size()) finding(b, m, "the allocator has " + std::to_string(regions.size()) + " regions");
  for (size_t i = 0; i < regions.size(); ++i) {
    auto& r = regions[i];
    auto& e = x.regions[i];
    if (r.min != e.min || r.max != e.max || r.flags != e.flags || r.priority != e.priority)
      finding(b, m, "region " + std::to_string(i) + " is [" + hex(r.min) + ", " + hex(r.max) + ")");
    fuzz::spans nodes;
    uint64_t free = 0;
    for (auto& n : r.nodes) {
      nodes.emplace_back(n.address, n.address + n.size);
      free += n.size;
    }
    if (nodes != e.nodes) {
      std::string d;
      for (auto [s, t] : nodes) d += " [" + hex(s) + ", " + hex(t) + ")";
      d += " instead of";
      for (auto [s, t] : e.nodes) d += " [" + hex(s) + ", " + hex(t) + ")";
      finding(b, m, "region " + std::to_string(i) + "'s free blocks are" + d);
    }
    if (r.free != free) finding(b, m, "region " + std::to_string(i) + "'s free count is not the sum of its blocks");
  }
}

} // namespace

// libFuzzer's leak check runs again every input that allocated more than it
// freed, as every boot that keeps an engine does; with leaks not looked for
// (above) that is a second boot for nothing. Given first, so that a
// -detect_leaks on the command line still has the last word.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char no_leak_check[] = "-detect_leaks=0";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, no_leak_check);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::boot b = fuzz::boot_of(data, size);
  std::optional<machine> m;
  try {
    m.emplace(image(), b.config);
  } catch (const multiboot::loader_error&) {
    return -1; // no loader would boot this: not worth keeping
  } catch (const std::invalid_argument&) {
    return -1;
  }
  fuzz::expectation x = fuzz::expect(*m);
  edge_counter edges;
  write_check writes(x.writable);
  m->watch_blocks(&edges);
  m->watch_writes(&writes);

  bool at_test_main = m->run_to("test_main");
  if (at_test_main != x.reaches_test_main)
    finding(b, *m, at_test_main ? "test_main was reached where a stop was due" : "the run ended before test_main: " + m->result().end.detail);
  if (at_test_main) check_at_test_main(b, *m, x);
  const outcome& out = m->run();
  judgement j = judge(out);
  if (x.reaches_test_main) {
    verdict due = b.config.mode == boot_mode::host ? verdict::host_end : verdict::pass;
    if (j.verdict != due) finding(b, *m, "the run ended " + std::string(name_of(j.verdict)) + " (" + j.reason + ")");
    if (out.log.empty() || out.log.front() != banner_line) finding(b, *m, "the banner is not the first text");
  } else {
    const std::regex& pattern = compiled(x.panic_pattern);
    if (j.verdict != verdict::error || !out.panic_message || !std::regex_search(*out.panic_message, pattern))
      finding(b, *m, "the run ended " + std::string(name_of(j.verdict)) + " (" + j.reason + ") instead of the stop " + x.panic_pattern);
  }
  if (writes.bad_)
    finding(b, *m, "a store of " + std::to_string(writes.bad_->size) + " bytes at " + hex(writes.bad_->address) + " from " +
                       m->image().image.symbols().describe(writes.bad_->eip) + " lies outside what the kernel owns");
  for (auto& [address, bytes] : x.kept)
    for (size_t i = 0; i < bytes.size(); ++i)
      if (fuzz::byte_at(*m, address + uint32_t(i)) != uint8_t(bytes[i]))
        finding(b, *m, "the byte at " + hex(address + uint32_t(i)) + " (a module, its string or table, or the line) changed");
  return 0;
}

// Random allocator operations checked, after every one, against a per-granule reference model.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lmm/lmm.h"
#include "support/arena.h"
#include "support/seams.h"

namespace {

using arena::span;

// The managed space: 2048 granules of the arena. The margins around it lie
// in no region; they are poisoned too, so that a stray header write shows.
constexpr vm_offset_t SPACE = arena::at(0x10000);
constexpr uint32_t GRANULES = 2048;
constexpr vm_offset_t SPACE_END = SPACE + GRANULES * 8;
constexpr uint32_t MARGIN = 0x1000;
constexpr int MAX_REGIONS = 4;

// 128 seeds of 800 operations make 102400, a little over the 100000 the test requires at its end,
// so lowering either constant means looking at that limit too.
constexpr uint32_t SEEDS = 128;
constexpr int OPS_PER_SEED = 800;

constexpr vm_offset_t addr_of(uint32_t granule) { return SPACE + granule * 8; }
void* ptr(vm_offset_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }
// The inverse of ptr. It drops the upper half of a wider pointer, so it gives the right address
// only for memory below 2^32, where the arena has to lie.
vm_offset_t addr(const void* p) { return static_cast<vm_offset_t>(reinterpret_cast<uintptr_t>(p)); }

// ASan's shadow granule is 8 bytes like the allocator's, so memory the
// allocator does not currently own can be fenced off exactly: any access
// to it, header writes included, ends the run with a report.
void fence(vm_offset_t from, vm_offset_t to) { ASAN_POISON_MEMORY_REGION(ptr(from), to - from); }
void open_up(vm_offset_t from, vm_offset_t to) { ASAN_UNPOISON_MEMORY_REGION(ptr(from), to - from); }

std::string format(const char* fmt, ...) {
  char text[200];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// What a sanitizer report, which ends the process, prints after itself.
uint32_t running_seed;
// Null outside a run. The death callback takes no arguments, so the seed and log of the current
// model reach it through these globals.
const std::vector<std::string>* running_log = nullptr;
void print_running_log() {
  if (running_log == nullptr) return;
  std::fprintf(stderr, "lmm model: seed %u stopped after these operations:\n", running_seed);
  for (const std::string& line : *running_log) std::fprintf(stderr, "  %s\n", line.c_str());
}

// A granule is in no free list (NONE: never added, reserved, or in no
// region), free, or allocated and remembered for a later lmm_free.
enum granule_state : uint8_t { NONE, FREE, TAKEN };

struct region_model {
  uint32_t g0, g1; // granules [g0, g1)
  uint32_t flags, priority;
  int registered; // position in the order of registration
};

struct taken_block {
  vm_offset_t address;
  uint32_t size;
};

// How often the interesting outcomes came up, so a weak mix shows.
struct tally {
  long allocs_served = 0, allocs_refused = 0, gens_served = 0, gens_refused = 0;
  long finds_answered = 0, longest_list = 0;
};
tally seen;

// Works in 64 bits so that sizes and addresses near 2^32 do not wrap: 0xFFFFFFFF becomes
// 0x100000000, not 0.
uint64_t round_up8(uint64_t value) { return (value + 7) & ~uint64_t{7}; }

// Drives a real lmm and keeps a plain state per granule beside it. Where an operation returns
// something, the answer is predicted from the state before the call; afterwards the state is
// updated and check compares it with the allocator's lists. The shadow memory follows the same
// states: between operations, the granules open to access are the FREE ones.
class model {
 public:
  explicit model(uint32_t seed) : rng_(seed), seed_(seed) {}

  // Runs `ops` random operations; returns how many ran before a failure.
  int run(int ops) {
    running_seed = seed_;
    running_log = &log_;
    set_up_regions();
    draw_mix();
    int done = 0;
    while (done < ops && failure_.empty()) {
      step();
      if (failure_.empty()) check();
      // Counts the failing operation too, so the number in the failure message is that
      // operation's, counted from 1. A 0 there means that set-up failed.
      ++done;
    }
    if (!failure_.empty()) {
      std::string trace;
      for (const std::string& line : log_) trace += "  " + line + "\n";
      ADD_FAILURE() << "seed " << seed_ << ", operation " << done << ": " << failure_
                    << "\noperations:\n"
                    << trace;
    }
    open_up(SPACE - MARGIN, SPACE_END + MARGIN);
    // log_ dies with the model, so the pointer has to be cleared before run returns, or a later
    // report would read a destroyed vector.
    running_log = nullptr;
    return done;
  }

 private:
  // n must not be 0. Every draw moves the one generator, so adding, removing or reordering a draw
  // changes what the later operations of a seed do.
  uint32_t below(uint32_t n) { return rng_() % n; }
  bool chance(uint32_t percent) { return below(100) < percent; }

  void fail(const std::string& what) {
    if (failure_.empty()) failure_ = what;
  }

  // Runs a kernel operation; a panic is a failure of the run.
  template <typename Fn>
  void kernel(Fn&& fn) {
    if (auto stop = seam::catch_panic(fn)) fail("the kernel stopped: " + *stop);
  }

  // --- set-up ---------------------------------------------------------------

  void set_up_regions() {
    // The arena is reset before it is fenced, and the whole space starts poisoned. Registering a
    // region passes only bounds and a record, so a touch of the arena itself at this stage ends
    // the run.
    arena::fresh();
    fence(SPACE - MARGIN, SPACE_END + MARGIN);
    owner_.assign(GRANULES, -1);
    state_.assign(GRANULES, NONE);
    lmm_reset(&lmm_);

    int count = 1 + static_cast<int>(below(MAX_REGIONS));
    // Cut the space into slots, one region per slot, sometimes all of one
    // size and touching (twins), otherwise of random sizes with gaps.
    bool twins = chance(30);
    std::vector<uint32_t> cuts = {0, GRANULES};
    while (static_cast<int>(cuts.size()) < count + 1) {
      // Twins divide evenly: three regions give 2048 / 3 = 682, cuts at 682 and 1364, and a last
      // slot of 684 that takes the remainder. A random cut is drawn from 32 to 2015, and drawn
      // again if it is closer than 32 granules to another.
      uint32_t cut = twins ? GRANULES / count * static_cast<uint32_t>(cuts.size() - 1)
                           : 32 + below(GRANULES - 64);
      bool apart = true;
      for (uint32_t c : cuts) apart = apart && (cut > c ? cut - c : c - cut) >= 32;
      if (apart) cuts.push_back(cut);
    }
    std::sort(cuts.begin(), cuts.end());

    // Values at both ends of the unsigned range: a signed comparison would take 0xFFFFFFFF for -1
    // and sort it below 0.
    static const uint32_t priorities[] = {0, 1, 0xFFFFFFFE, 0xFFFFFFFF};
    regions_.clear();
    for (int i = 0; i < count; ++i) {
      region_model r{};
      // A slot is at least 32 granules wide and loses at most 15 at either end, so a region keeps
      // at least 2 and is never empty.
      r.g0 = cuts[i] + (twins || chance(50) ? 0 : below(16));
      r.g1 = cuts[i + 1] - (twins || chance(50) ? 0 : below(16));
      r.flags = below(4);
      r.priority = twins ? 5 : priorities[below(4)];
      regions_.push_back(r);
    }
    std::vector<int> registration(count);
    for (int i = 0; i < count; ++i) registration[i] = i;
    // The standard does not fix how std::shuffle uses its draws, so a seed is sure to repeat a run
    // only with the same standard library.
    std::shuffle(registration.begin(), registration.end(), rng_);

    for (int position = 0; position < count; ++position) {
      int i = registration[position];
      region_model& r = regions_[i];
      r.registered = position;
      // Bounds given between granules round inward to the model's.
      vm_offset_t start = addr_of(r.g0) - below(8);
      vm_offset_t end = addr_of(r.g1) + below(8);
      log_.push_back(format("lmm_add_region(region %d, 0x%x, 0x%x, flags %u, priority 0x%x)", i,
                            start, end - start, r.flags, r.priority));
      kernel([&] { lmm_add_region(&lmm_, &records_[i], start, end - start, r.flags, r.priority); });
      for (uint32_t g = r.g0; g < r.g1; ++g) owner_[g] = static_cast<int8_t>(i);
    }

    // The list order the allocator must keep: descending priority, larger
    // first among equals, the latest registered first among twins.
    order_.assign(registration.begin(), registration.end());
    std::sort(order_.begin(), order_.end(), [&](int a, int b) {
      const region_model& x = regions_[a];
      const region_model& y = regions_[b];
      if (x.priority != y.priority) return x.priority > y.priority;
      if (x.g1 - x.g0 != y.g1 - y.g0) return x.g1 - x.g0 > y.g1 - y.g0;
      return x.registered > y.registered;
    });
    check();

    // Half of the runs start with the whole space free, cut at the borders.
    if (chance(50) && failure_.empty()) {
      // The unaligned ends round inward to the space, and the single call has to split the range
      // among the regions. Gaps between regions belong to none of them and stay NONE.
      add_free(SPACE - 5, SPACE_END + 3, 0, GRANULES);
      if (failure_.empty()) check();
    }
  }

  // --- the model's answers -----------------------------------------------------

  // The free runs of a region: what its free list must hold.
  std::vector<span> runs(int region) const {
    std::vector<span> list;
    const region_model& r = regions_[region];
    for (uint32_t g = r.g0; g < r.g1;) {
      if (state_[g] != FREE) {
        ++g;
        continue;
      }
      // The run stops at the region's end even if the next granule is free too, since free lists
      // do not merge across a border.
      uint32_t e = g;
      while (e < r.g1 && state_[e] == FREE) ++e;
      list.push_back({addr_of(g), addr_of(e)});
      g = e;
    }
    return list;
  }

  // A region must have all the requested bits and may have more: a request for 3 is refused by a
  // region with flags 2, and a request for 0 suits every region.
  bool serves(int region, uint32_t flags) const { return (regions_[region].flags & flags) == flags; }

  // First fit: the regions in list order, then the lowest run long enough for the rounded size, so
  // 5 bytes need a run of 8. Returns 0 when nothing fits, which is not the address of a granule in
  // the space.
  vm_offset_t expect_alloc(uint32_t size, uint32_t flags) const {
    uint64_t need = round_up8(size);
    for (int i : order_) {
      if (!serves(i, flags)) continue;
      for (const span& s : runs(i))
        if (s.end - s.start >= need) return s.start;
    }
    return 0;
  }

  // Closed form of the prescribed low bits: the smallest address at or
  // above `a` congruent to value modulo 2^bits.
  static uint64_t match(uint64_t a, int32_t bits, vm_offset_t value) {
    if (bits <= 0) return a;
    // With 32 or more bits the whole address is given. The result is then value itself or, if that
    // lies below a, value plus 2^32, which the caller rejects.
    uint64_t mask = bits >= 32 ? 0xFFFFFFFFull : (uint64_t{1} << bits) - 1;
    uint64_t r = (a & ~mask) | (value & mask);
    // For a = 0x1009, 4 bits and value 3, r is 0x1003, which is below a, so one period of 16 is
    // added and the answer is 0x1013. With value 0xC, r is 0x100C and stands.
    return r < a ? r + mask + 1 : r;
  }

  vm_offset_t expect_alloc_gen(uint32_t size, uint32_t flags, int32_t bits, vm_offset_t value,
                               vm_offset_t window_min, uint32_t window_size) const {
    uint64_t window_end = uint64_t{window_min} + window_size;
    for (int i : order_) {
      const region_model& r = regions_[i];
      if (!serves(i, flags)) continue;
      if (window_end <= addr_of(r.g0) || window_min >= addr_of(r.g1)) continue;
      for (const span& s : runs(i)) {
        if (s.end - s.start < size) continue;
        uint64_t a = match(std::max(s.start, window_min), bits, value);
        if (a > 0xFFFFFFFFu || a + size > s.end) continue;
        // Runs ascend, and a higher start never yields a lower match, so once a candidate ends
        // past the window the later runs of this region would too. The next region in the order is
        // still tried.
        if (a + size > window_end) break;
        return static_cast<vm_offset_t>(a);
      }
    }
    return 0;
  }

  struct found {
    vm_offset_t addr;
    uint32_t size, flags;
    bool operator==(const found&) const = default;
  };

  found expect_find(vm_offset_t from) const {
    const found nothing{0xFFFFFFFF, 0, 0};
    if (from > 0xFFFFFFF8u) return nothing;
    uint64_t a = round_up8(from);
    if (a >= SPACE_END) return nothing;
    uint32_t g = a < SPACE ? 0 : static_cast<uint32_t>((a - SPACE) / 8);
    while (g < GRANULES && state_[g] != FREE) ++g;
    if (g == GRANULES) return nothing;
    uint32_t e = g;
    while (e < GRANULES && state_[e] == FREE && owner_[e] == owner_[g]) ++e;
    // A search from within a run reports only the rest of that run. The owner index is valid
    // because only granules with an owner become FREE.
    return {addr_of(g), (e - g) * 8, regions_[owner_[g]].flags};
  }

  // Granules [first, last) of the space that the byte range touches.
  static void granules_touched(vm_offset_t start, uint64_t end, uint32_t& first, uint32_t& last) {
    // Clips to the space, then rounds the start down and the end up: a range from SPACE + 0xB to
    // SPACE + 0x11 touches granules 1 and 2, giving first 1 and last 3. A range wholly outside
    // gives first equal to last, so the callers' loops do nothing.
    uint64_t lo = std::max<uint64_t>(start, SPACE);
    uint64_t hi = std::min<uint64_t>(round_up8(end), SPACE_END);
    first = static_cast<uint32_t>((lo - SPACE) / 8);
    last = hi > lo ? static_cast<uint32_t>((hi - SPACE + 7) / 8) : first;
  }

  // --- operations ----------------------------------------------------------

  // Each run draws its own mix, so some runs fill the space, some keep it
  // fragmented into long free lists, and some drain it.
  void draw_mix() {
    for (uint32_t& w : weights_) w = 1 + below(10);
  }

  void step() {
    uint32_t total = 0;
    for (uint32_t w : weights_) total += w;
    // pick is below the total, so the walk ends inside the table. If the weights begin 3, 1, 5, a
    // pick of 4 loses 3, then 1, and lands on operation 2 with 0 left.
    uint32_t pick = below(total);
    int op = 0;
    while (pick >= weights_[op]) pick -= weights_[op++];
    switch (op) {
      case 0: return random_add_free();
      case 1: return random_alloc();
      case 2: return random_alloc_gen();
      case 3: return random_remove_free();
      case 4: return random_free();
      default: return random_find_free();
    }
  }

  // Frees [start, end), whose whole granules are [g, g + n) and in no free
  // list and no allocated block.
  void add_free(vm_offset_t start, vm_offset_t end, uint32_t g, uint32_t n) {
    log_.push_back(format("lmm_add_free(0x%x, 0x%x)", start, end - start));
    // Opened before the call, since the allocator writes its node headers there. Granules without
    // an owner stay fenced, so a header written into a gap between regions is caught.
    for (uint32_t i = g; i < g + n; ++i)
      if (owner_[i] >= 0) open_up(addr_of(i), addr_of(i) + 8);
    kernel([&] { lmm_add_free(&lmm_, start, end - start); });
    for (uint32_t i = g; i < g + n; ++i)
      if (owner_[i] >= 0) state_[i] = FREE;
  }

  void random_add_free() {
    uint32_t g = below(GRANULES);
    while (g < GRANULES && state_[g] != NONE) ++g;
    if (g == GRANULES) return random_find_free();
    if (chance(10)) {
      // Less than one whole granule.
      vm_offset_t start = addr_of(g) + 1 + below(6);
      return add_free(start, start + below(8 - (start & 7)), g, 0);
    }
    uint32_t want = 1 + below(chance(10) ? GRANULES : 64);
    uint32_t n = 0;
    while (n < want && g + n < GRANULES && state_[g + n] == NONE) ++n;
    add_free(addr_of(g) - below(8), addr_of(g + n) + below(8), g, n);
  }

  uint32_t random_flags() {
    static const uint32_t choices[] = {0, 0, 0, 1, 2, 3};
    return choices[below(6)];
  }

  void took(vm_offset_t address, uint32_t size) {
    uint32_t first, last;
    granules_touched(address, uint64_t{address} + size, first, last);
    for (uint32_t i = first; i < last; ++i) {
      // A granule that is not FREE here means that the block overlaps another or lies outside the
      // regions. Blocks that pass never share a granule, which is why random_free may mark all the
      // granules it touches as FREE.
      if (state_[i] != FREE) fail(format("granule 0x%x handed out but not free", addr_of(i)));
      state_[i] = TAKEN;
    }
    fence(addr_of(first), addr_of(last));
    taken_.push_back({address, size});
  }

  void random_alloc() {
    uint32_t size = chance(80) ? 1 + below(32) : 1 + below(GRANULES * 8);
    uint32_t flags = random_flags();
    // Has to be computed before the call, from the state the allocator is about to act on. The log
    // line comes before the call as well, so a report that ends the process shows the operation
    // that caused it.
    vm_offset_t expected = expect_alloc(size, flags);
    vm_offset_t got = 0xDEADBEEF;
    log_.push_back(format("lmm_alloc(0x%x, flags %u) expecting 0x%x", size, flags, expected));
    kernel([&] { got = addr(lmm_alloc(&lmm_, size, flags)); });
    if (!failure_.empty()) return;
    if (got != expected) return fail(format("lmm_alloc gave 0x%x", got));
    if (got != 0) took(got, size);
    ++(got != 0 ? seen.allocs_served : seen.allocs_refused);
  }

  void random_alloc_gen() {
    static const int32_t bit_choices[] = {0, 0, 1, 2, 3, 4, 5, 6, 8, 10, 12, -1, 32, 40};
    uint32_t size = chance(80) ? 1 + below(64) : 1 + below(1024);
    uint32_t flags = random_flags();
    int32_t bits = bit_choices[below(14)];
    // All 32 bits prescribed: ask for an address inside the space.
    vm_offset_t value = bits >= 32 ? SPACE + below(GRANULES * 8) : rng_();
    vm_offset_t window_min = 0;
    uint32_t window_size = 0xFFFFFFFF;
    if (chance(60)) {
      window_min = SPACE - 64 + below(GRANULES * 8 + 128);
      window_size = 1 + below(chance(50) ? 256 : GRANULES * 8);
    }
    vm_offset_t expected = expect_alloc_gen(size, flags, bits, value, window_min, window_size);
    vm_offset_t got = 0xDEADBEEF;
    log_.push_back(format("lmm_alloc_gen(0x%x, flags %u, bits %d, value 0x%x, window 0x%x + 0x%x)"
                          " expecting 0x%x",
                          size, flags, bits, value, window_min, window_size, expected));
    kernel([&] {
      got = addr(lmm_alloc_gen(&lmm_, size, flags, bits, value, window_min, window_size));
    });
    if (!failure_.empty()) return;
    if (got != expected) return fail(format("lmm_alloc_gen gave 0x%x", got));
    if (got != 0) took(got, size);
    ++(got != 0 ? seen.gens_served : seen.gens_refused);
  }

  void random_remove_free() {
    vm_offset_t block = SPACE - 16 + below(GRANULES * 8 + 32);
    if (chance(75)) block &= ~ALIGN_MASK;
    uint32_t size = 1 + below(chance(80) ? 64 : GRANULES * 8);
    log_.push_back(format("lmm_remove_free(0x%x, 0x%x)", block, size));
    kernel([&] { lmm_remove_free(&lmm_, block, size); });
    uint32_t first, last;
    // Rounds outward, so a free granule touched by a single byte leaves the free list whole. Only
    // FREE ones change: a TAKEN granule in the range stays with its block.
    granules_touched(block & ~ALIGN_MASK, uint64_t{block} + size, first, last);
    for (uint32_t i = first; i < last; ++i)
      if (state_[i] == FREE) {
        state_[i] = NONE;
        // Fenced only after the call, because the allocator may still need the headers in there
        // while it cuts the range out.
        fence(addr_of(i), addr_of(i) + 8);
      }
  }

  void random_free() {
    if (taken_.empty()) return random_alloc();
    uint32_t pick = below(static_cast<uint32_t>(taken_.size()));
    taken_block b = taken_[pick];
    taken_[pick] = taken_.back();
    taken_.pop_back();
    uint32_t first, last;
    granules_touched(b.address, uint64_t{b.address} + b.size, first, last);
    open_up(addr_of(first), addr_of(last));
    log_.push_back(format("lmm_free(0x%x, 0x%x)", b.address, b.size));
    kernel([&] { lmm_free(&lmm_, ptr(b.address), b.size); });
    for (uint32_t i = first; i < last; ++i) state_[i] = FREE;
  }

  void random_find_free() {
    vm_offset_t from;
    if (chance(5))
      from = 0xFFFFFFF8 + below(8);
    else if (chance(5))
      from = below(SPACE);
    else
      from = SPACE - 16 + below(GRANULES * 8 + 32);
    found expected = expect_find(from);
    // Size and flags start with values that no expected answer has, so an output left unwritten
    // shows as a mismatch.
    found got{from, 0xDEAD, 0xDEAD};
    log_.push_back(format("lmm_find_free(0x%x) expecting 0x%x, 0x%x, flags %u", from, expected.addr,
                          expected.size, expected.flags));
    kernel([&] { lmm_find_free(&lmm_, &got.addr, &got.size, &got.flags); });
    if (failure_.empty() && !(got == expected))
      fail(format("lmm_find_free gave 0x%x, 0x%x, flags %u", got.addr, got.size, got.flags));
    if (got.size != 0) ++seen.finds_answered;
  }

  // --- invariants ------------------------------------------------------------

  void check() {
    int position = 0;
    for (const lmm_reg* reg = lmm_.region_list; reg != nullptr; reg = reg->next, ++position) {
      if (position >= static_cast<int>(order_.size()))
        return fail("the region list is longer than the regions registered");
      int i = order_[position];
      const region_model& r = regions_[i];
      if (reg != &records_[i])
        return fail(format("list position %d holds the wrong region", position));
      if (reg->min != addr_of(r.g0) || reg->max != addr_of(r.g1))
        return fail(format("region %d is [0x%x, 0x%x)", i, reg->min, reg->max));
      if (reg->flags != r.flags || reg->priority != r.priority)
        return fail(format("region %d has flags %u priority 0x%x", i, reg->flags, reg->priority));
      if (reg->free > reg->max - reg->min) return fail(format("region %d counts too much", i));
      if ((reg->nodes == nullptr) != (reg->free == 0))
        return fail(format("region %d: nodes and free count disagree", i));

      std::vector<span> listed;
      uint64_t sum = 0;
      uint64_t previous_end = 0;
      for (const free_node* node = reg->nodes; node != nullptr; node = node->next) {
        vm_offset_t at = addr(node);
        uint64_t end = uint64_t{at} + node->size;
        // There can be no more nodes than granules, so a longer list must contain a loop.
        if (listed.size() > GRANULES) return fail(format("region %d: free list loops", i));
        if (at == 0 || (at & ALIGN_MASK) != 0 || (node->size & ALIGN_MASK) != 0 || node->size == 0)
          return fail(format("region %d: node 0x%x size 0x%x off the granules", i, at, node->size));
        if (at < reg->min || end > reg->max)
          return fail(format("region %d: node [0x%x, 0x%llx) outside", i, at, end));
        // Equality with the previous end is a failure too: two touching nodes should have been
        // merged into one.
        if (!listed.empty() && at <= previous_end)
          return fail(format("region %d: node 0x%x not above the one before, or touching it", i,
                             at));
        listed.push_back({at, static_cast<vm_offset_t>(end)});
        sum += node->size;
        previous_end = end;
      }
      seen.longest_list = std::max(seen.longest_list, static_cast<long>(listed.size()));
      if (sum != reg->free)
        return fail(format("region %d: free count 0x%x, nodes hold 0x%llx", i, reg->free, sum));
      if (listed != runs(i)) {
        std::string text = format("region %d: free list differs from the model:", i);
        for (const span& s : listed) text += format(" [0x%x, 0x%x)", s.start, s.end);
        text += " expected";
        for (const span& s : runs(i)) text += format(" [0x%x, 0x%x)", s.start, s.end);
        return fail(text);
      }
    }
    if (position != static_cast<int>(order_.size())) fail("regions missing from the list");
  }

  std::mt19937 rng_;
  uint32_t seed_;
  struct lmm lmm_ = {};
  // The allocator links these records by address, so they must stay in place for as long as lmm_
  // is used.
  lmm_reg records_[MAX_REGIONS] = {};
  std::vector<region_model> regions_;
  std::vector<int> order_;
  std::vector<int8_t> owner_;
  std::vector<uint8_t> state_;
  std::vector<taken_block> taken_;
  std::vector<std::string> log_;
  std::string failure_;
  uint32_t weights_[6] = {};
};

TEST(LmmModel, RandomOperationsKeepEveryInvariant) {
  __sanitizer_set_death_callback(print_running_log);
  seam::reset();
  long operations = 0;
  for (uint32_t seed = 1; seed <= SEEDS && !::testing::Test::HasFailure(); ++seed) {
    seam::reset();
    operations += model(seed).run(OPS_PER_SEED);
  }
  std::printf("lmm model: %ld operations over %u seeds\n", operations, SEEDS);
  std::printf("lmm model: lmm_alloc %ld served / %ld refused, lmm_alloc_gen %ld / %ld, "
              "lmm_find_free %ld answers, longest free list %ld\n",
              seen.allocs_served, seen.allocs_refused, seen.gens_served, seen.gens_refused,
              seen.finds_answered, seen.longest_list);
  ::testing::Test::RecordProperty("operations", static_cast<int>(operations));
  EXPECT_GE(operations, 100000);
}

} // namespace

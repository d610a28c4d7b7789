// Watched stores under a debugger: an access is seen by every byte it touches, and by none past its end.
#include <gtest/gtest.h>

#include "probe.h"

using namespace tovrask;

namespace {

struct quiet_port : debug_port {
  bool interrupt_requested() override { return false; }
};

// The guest stores a word at `watched - 2` (its last byte just below the
// watched one), then a dword there (starting below, reaching into it).
TEST(watch, a_store_is_seen_by_the_bytes_it_touches_and_not_past_its_end) {
  struct {
    const char* name;
    int32_t from; // the watched range, from `watched`
    uint32_t length;
    const char* stops_at; // the instruction after the store that hit; empty: none does
  } rows[] = {
      {"a store ending exactly at it: not; a wider one from below: yes", 0, 1, "watch_second_done"},
      {"the last byte of both", -1, 1, "watch_first_done"},
      {"the dword's last byte", 1, 1, "watch_second_done"},
      {"just past both", 2, 2, ""},
      {"just below both", -6, 2, ""},
  };
  for (auto& r : rows) {
    machine m(probe::image(), probe::config(probe::watch_edges));
    quiet_port port;
    ASSERT_EQ(m.attach(port).what, debug_stop::kind::breakpoint) << r.name;
    uint32_t at = m.symbol("watched") + static_cast<uint32_t>(r.from);
    m.insert_watch(watch_kind::write, at, r.length);
    debug_stop s = m.resume(false);
    if (!*r.stops_at) {
      EXPECT_EQ(s.what, debug_stop::kind::ended) << r.name;
      EXPECT_EQ(m.result().end.reason, stop_reason::exit_hypercall) << r.name;
      continue;
    }
    ASSERT_EQ(s.what, debug_stop::kind::watch) << r.name;
    EXPECT_EQ(s.address, at) << r.name;
    EXPECT_EQ(m.read(reg::eip), m.symbol(r.stops_at)) << r.name;
  }
}

} // namespace

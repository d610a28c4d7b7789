// Going back in a run: the machine built again from its inputs and run forward to the count asked for.
#include "gdb/history.h"

#include <algorithm>

namespace tovrask::gdb {

debug_stop history::start() {
  now_ = make_();
  debug_stop s = now_->attach(port_);
  begin_ = now_->instructions();
  return s;
}

debug_stop history::go_to(uint64_t count) {
  // The machine goes first, so that the new one takes its engine.
  now_.reset();
  now_ = make_();
  now_->attach(port_);
  next_ = 0;
  return forward_to(count);
}

debug_stop history::forward_to(uint64_t count) {
  while (next_ < changes_.size() && changes_[next_].count <= count) {
    debug_stop s = now_->resume_to(changes_[next_].count);
    if (s.what != debug_stop::kind::reached) return s;
    changes_[next_++].made(*now_);
  }
  return now_->resume_to(count);
}

void history::drop_after(uint64_t count) {
  std::erase_if(changes_, [&](const change& c) { return c.count > count; });
  next_ = std::min(next_, changes_.size());
}

void history::changed(std::function<void(machine&)> made) {
  changes_.push_back({now_->instructions(), std::move(made)});
  next_ = changes_.size();
}

} // namespace tovrask::gdb

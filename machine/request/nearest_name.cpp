// Optimal string alignment distance over bytes, and the candidate it puts nearest.
#include "request/nearest_name.h"

#include <algorithm>

namespace tovrask::request {

// Measures how far a typed name lies from each known one and words the nearest as a hint.
// did_you_mean calls nearest_name, which runs edit_distance once per candidate.
size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the table: a swap looks two rows back.
  std::vector<size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) last[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) row[j] = std::min(row[j], before[j - 2] + 1);
    }
    // The two swaps rotate the rows: the finished one becomes last, the former last becomes
    // before, and the oldest is reused for writing.
    std::swap(before, last);
    std::swap(last, row);
  }
  return last[b.size()];
}

std::optional<std::string> nearest_name(std::string_view typed, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  size_t best_distance = 0;
  for (const std::string& c : candidates) {
    size_t d = edit_distance(typed, c);
    // For "hots" against "host" the limit is max(2, 4 / 3) = 2 and one swap is the distance, so it
    // qualifies. Distance 0 is skipped below: an exact match needs no hint.
    size_t allowed = std::max<size_t>(2, std::max(typed.size(), c.size()) / 3);
    if (d == 0 || d > allowed || d >= typed.size()) continue;
    if (!best || d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

std::string did_you_mean(std::string_view typed, const std::vector<std::string>& candidates) {
  auto n = nearest_name(typed, candidates);
  return n ? " (did you mean " + *n + "?)" : "";
}

} // namespace tovrask::request

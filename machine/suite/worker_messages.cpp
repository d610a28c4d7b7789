// A worker's results through its pipe: fixed-width numbers and sized texts, guest bytes kept as they are.
#include "suite/worker_messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "judge/guest_text.h"

namespace tovrask::suite {

// Flattens one suite entry's result into a byte string and rebuilds it on the other side of a
// pipe. The fields carry no tags, so encoded() and decoded() must handle them in the same order: a
// field added to one needs the same place in the other. Numbers travel as 8 bytes in the machine's
// own byte order, which suits two processes on one host. send() puts a kind and a size before the
// body.
void writer::u64(uint64_t v) { b.append(reinterpret_cast<const char*>(&v), sizeof v); }
void writer::text(std::string_view s) {
  u64(s.size());
  b.append(s);
}

uint64_t reader::u64() {
  uint64_t v;
  if (b.size() < sizeof v) throw std::runtime_error("a worker's message was cut short");
  std::memcpy(&v, b.data(), sizeof v);
  b.remove_prefix(sizeof v);
  return v;
}

std::string reader::text() {
  uint64_t n = u64();
  // The size is already consumed here, so b holds only what follows it; n is compared directly,
  // with no sum that could overflow.
  if (b.size() < n) throw std::runtime_error("a worker's message was cut short");
  std::string s(b.substr(0, n));
  b.remove_prefix(n);
  return s;
}

std::string encoded(size_t index, const result& r) {
  writer w;
  w.u64(index);
  w.u64(r.met);
  // 0 means no judgement, so a verdict is shifted up by one: value 0 travels as 1, and decoded()
  // subtracts it again.
  w.u64(r.judged ? 1 + static_cast<uint64_t>(r.judged->verdict) : 0);
  w.text(r.judged ? r.judged->reason : "");
  w.u64(r.judged ? r.judged->diagnosis.size() : 0);
  if (r.judged)
    for (auto& f : r.judged->diagnosis) {
      for (auto* t : {&f.what, &f.expected, &f.observed, &f.where}) w.text(*t);
      w.u64(f.note);
      w.u64(f.responsible.has_value());
      if (auto& by = f.responsible) {
        w.u64(by->eip);
        w.text(by->where);
        w.text(by->source);
        w.u64(by->count);
        w.text(by->carried_by);
      }
    }
  w.text(r.error);
  w.text(r.skipped);
  w.u64(static_cast<uint64_t>(r.elapsed.count()));
  w.u64(r.log.size());
  for (auto& t : r.log) w.text(t);
  w.text(r.serial);
  w.text(r.log_text);
  // Guest bytes that are not UTF-8 cross as lossless() keeps them.
  w.text(r.outcome.is_null() ? "" : lossless(r.outcome).dump());
  w.text(r.log_error);
  w.text(r.coverage);
  return w.b;
}

result decoded(reader& in, const std::vector<const entry*>& entries, size_t& index) {
  result r;
  index = in.u64();
  // Checked before the index is used; with 3 entries, 2 passes and 3 throws.
  if (index >= entries.size()) throw std::runtime_error("a worker named an entry that is not there");
  r.of = entries[index];
  r.met = in.u64() != 0;
  uint64_t v = in.u64();
  // Reason and diagnosis count are read even when v is 0, since encoded() writes them as empty and
  // zero then.
  std::string reason = in.text();
  std::vector<diagnosis_fact> diagnosis(in.u64());
  for (auto& f : diagnosis) {
    for (auto* t : {&f.what, &f.expected, &f.observed, &f.where}) *t = in.text();
    f.note = in.u64() != 0;
    if (in.u64() != 0) {
      responsible_instruction by;
      by.eip = static_cast<uint32_t>(in.u64());
      by.where = in.text();
      by.source = in.text();
      by.count = in.u64();
      by.carried_by = in.text();
      f.responsible = std::move(by);
    }
  }
  if (v) r.judged = judgement{static_cast<verdict>(v - 1), reason, std::move(diagnosis)};
  r.error = in.text();
  r.skipped = in.text();
  r.elapsed = std::chrono::nanoseconds(in.u64());
  uint64_t lines = in.u64();
  for (uint64_t n = 0; n < lines; ++n) r.log.push_back(in.text());
  r.serial = in.text();
  r.log_text = in.text();
  // Empty text stands for a null outcome and must skip parse(), which rejects empty input.
  if (auto j = in.text(); !j.empty()) r.outcome = nlohmann::json::parse(j);
  r.log_error = in.text();
  r.coverage = in.text();
  return r;
}

namespace {
bool write_all(int fd, std::string_view s) {
  // A write may take only part of the bytes, so the loop goes on with the rest.
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

} // namespace

bool send(int fd, uint8_t kind, std::string_view body) {
  writer w;
  // One kind byte and 8 size bytes make message_head_bytes; a 20-byte body makes 29 bytes in all.
  w.b.push_back(static_cast<char>(kind));
  w.u64(body.size());
  return write_all(fd, w.b) && write_all(fd, body);
}

} // namespace tovrask::suite

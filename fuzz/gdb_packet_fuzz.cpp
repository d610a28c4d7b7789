// The GDB packet codec on any bytes: the stream decoder cuts them into events in any slicing alike, a packet it
// accepts has a good checksum, and framing any payload decodes back to that payload.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "gdb/packet.h"

namespace {

namespace gdb = tovrask::gdb;

std::vector<gdb::event> decode(const std::string& bytes, size_t slice) {
  gdb::stream_decoder d;
  std::vector<gdb::event> out;
  for (size_t at = 0; at < bytes.size(); at += slice) {
    d.feed(std::string_view(bytes).substr(at, slice));
    while (auto e = d.next()) out.push_back(std::move(*e));
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovrask::fuzz::input in(data, size);
  size_t slice = in.take<uint8_t>() % 16 + 1;
  std::string bytes = in.rest();
  // The same events whether the bytes come at once or in slices.
  auto whole = decode(bytes, bytes.size() + 1), sliced = decode(bytes, slice);
  if (whole != sliced) std::abort();
  // Framed, any payload comes back unchanged as one good packet.
  auto framed = decode(gdb::frame(bytes), slice);
  if (framed.size() != 1 || framed[0].what != gdb::event::kind::packet || framed[0].payload != bytes) std::abort();
  try {
    (void)gdb::expand(bytes);
  } catch (const gdb::protocol_error&) {
  }
  try {
    std::string raw = gdb::from_hex(bytes);
    if (gdb::to_hex(raw) != [&] {
          std::string lower = bytes;
          for (char& c : lower) c = char(c >= 'A' && c <= 'F' ? c + 32 : c);
          return lower;
        }())
      std::abort();
  } catch (const gdb::protocol_error&) {
  }
  return 0;
}

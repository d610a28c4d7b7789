// The GDB stub's command layer on the real image: any packets gdb could send (cut from the input by the stream
// decoder), one after another against a machine stopped at its entry, answered without an exception escaping and
// with every reply framed back to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "gdb/commands.h"
#include "gdb/packet.h"
#include "gdb/target.h"
#include "image_path.h"
#include "run/machine.h"

namespace {

using namespace tovrask;

const program& image() {
  static const program p = program::load(tovrask::fuzz::image_path());
  return p;
}

struct never_interrupted final : debug_port {
  bool interrupt_requested() override { return false; }
};

} // namespace

extern "C" const char* __asan_default_options() { return "detect_leaks=0:malloc_context_size=3"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  machine_config c;
  c.budget = 200'000;
  if (size && (data[0] & 1)) c.mode = boot_mode::host;
  machine m(image(), c);
  never_interrupted port;
  gdb::target t(m);
  gdb::commands commands(t);
  commands.stopped(m.attach(port));
  gdb::stream_decoder decoder(gdb::packet_size);
  decoder.feed(std::string_view(reinterpret_cast<const char*>(data), size).substr(size ? 1 : 0));
  for (int n = 0; n < 64; ++n) {
    auto e = decoder.next();
    if (!e) break;
    if (e->what != gdb::event::kind::packet) continue;
    gdb::response r = commands.handle(e->payload);
    if (r.reply.size() > gdb::packet_size * 2) {
      std::fprintf(stderr, "a reply of %zu bytes to %s\n", r.reply.size(), e->payload.substr(0, 40).c_str());
      std::abort();
    }
    gdb::stream_decoder back;
    back.feed(gdb::frame(r.reply));
    auto got = back.next();
    if (!got || got->what != gdb::event::kind::packet || got->payload != r.reply) std::abort();
    if (r.then != gdb::response::action::answer || r.ended) break;
  }
  t.clear_points();
  return 0;
}

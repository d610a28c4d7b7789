// The --patch parser on any text against the real image's symbols: refused with invalid_argument, or a patch that
// reads back the same from its plain address form and never wraps past 4 GiB.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/program.h"
#include "image_path.h"
#include "run/patch.h"

namespace {
const tovrask::program& image() {
  static const tovrask::program p = tovrask::program::load(tovrask::fuzz::image_path());
  return p;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrask;
  std::string text(reinterpret_cast<const char*>(data), size);
  memory_patch p;
  try {
    p = parse_patch(text, image().image.symbols());
  } catch (const std::invalid_argument&) {
    return 0;
  }
  if (p.bytes.empty() || uint64_t(p.address) + p.bytes.size() > 0x100000000ull) std::abort();
  // A symbol's offset counts up from the symbol, never round past 4 GiB.
  auto where = text.substr(0, text.find('='));
  if (auto plus = where.find('+'); plus != std::string::npos)
    if (auto s = image().image.symbols().find(where.substr(0, plus)); s && p.address < s->address) {
      std::fprintf(stderr, "%s: address 0x%x below the symbol at 0x%x\n", text.c_str(), p.address, s->address);
      std::abort();
    }
  std::string plain = "0x" + [&] {
    char b[16];
    std::snprintf(b, sizeof b, "%x", p.address);
    return std::string(b);
  }() + "=";
  for (uint8_t b : p.bytes) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    plain += h;
  }
  if (!(parse_patch(plain, image().image.symbols()) == p)) std::abort();
  return 0;
}

// The multiboot side of a host boot on any input: the header check on the real image with its first bytes replaced,
// and the loader's layout of a record, command line and modules, which either is refused with loader_error or
// places every piece apart from the others and the image, as the loader says it does.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/elf_image.h"
#include "core/memory.h"
#include "fuzz_input.h"
#include "host/host_space.h"
#include "image_path.h"
#include "multiboot/multiboot_loader.h"

namespace {

const std::vector<uint8_t>& image_file() {
  static const std::vector<uint8_t> f = [] {
    std::ifstream in(tovrask::fuzz::image_path(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }();
  return f;
}

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void header_check(tovrask::fuzz::input& in) {
  std::vector<uint8_t> file = image_file();
  auto at = in.take<uint16_t>() % 8192;
  std::string bytes = in.rest();
  for (size_t i = 0; i < bytes.size() && at + i < file.size(); ++i) file[at + i] = uint8_t(bytes[i]);
  try {
    tovrask::check_multiboot_header(tovrask::elf_image::parse(std::move(file)));
  } catch (const tovrask::image_error&) {
  }
}

void layout(tovrask::fuzz::input& in) {
  namespace mb = tovrask::multiboot;
  mb::options o;
  if (in.flag()) o.flags = in.take<uint32_t>();
  o.mem_lower = in.take<uint32_t>();
  o.mem_upper = in.take<uint32_t>() % (3u << 20); // up to 3 GiB, the machine's bound
  if (in.flag()) o.cmdline = in.text(512);
  if (in.flag()) o.cmdline_address = in.take<uint32_t>();
  if (in.flag()) o.mods_addr = in.take<uint32_t>();
  if (in.flag()) o.info_address = in.take<uint32_t>();
  for (unsigned n = in.take<uint8_t>() % 4; n--;) {
    mb::module m;
    m.body.resize(in.take<uint16_t>() % 4096);
    if (in.flag()) m.string = in.text(64);
    if (in.flag()) m.address = in.take<uint32_t>();
    if (in.flag()) m.string_address = in.take<uint32_t>();
    o.modules.push_back(std::move(m));
  }
  const uint32_t image_start = 0x100000, image_end = image_start + (in.take<uint16_t>() | 1u) * 16;
  mb::layout l;
  try {
    l = mb::build(o, image_start, image_end);
  } catch (const mb::loader_error&) {
    return;
  }
  // Every piece lies below 4 GiB, apart from the image and from each other.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (auto& p : l.pieces) {
    uint64_t s = p.address, e = s + p.bytes.size();
    if (e > 0x100000000ull) fault("a piece runs past 4 GiB");
    if (p.bytes.empty()) continue;
    if (s < image_end && e > image_start) fault("a piece overlaps the image");
    spans.emplace_back(s, e);
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i)
    if (spans[i].first < spans[i - 1].second) fault("two pieces overlap");
  if (o.info_address && l.info_address != *o.info_address) fault("the record is not where asked");
  if (o.flags && l.flags != *o.flags) fault("the flags are not the ones given");
  // Written into the PC's memory, a piece lands or is refused.
  tovrask::physical_memory memory;
  uint32_t top = tovrask::host_ram_top(o);
  tovrask::add_host_banks(memory, top);
  try {
    tovrask::write_loader_data(memory, l, top);
  } catch (const mb::loader_error&) {
    return;
  }
  for (auto& p : l.pieces)
    if (!p.bytes.empty() && !std::equal(p.bytes.begin(), p.bytes.end(), memory.bytes(p.address, uint32_t(p.bytes.size())).begin()))
      fault("a piece was not written as laid out");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovrask::fuzz::input in(data, size);
  if (in.flag()) header_check(in);
  else layout(in);
  return 0;
}

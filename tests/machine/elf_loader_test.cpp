// The ELF loader refuses bad images with one clear reason, and loads good ones with their symbols and code sites.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "probe.h"

using namespace tovrask;

namespace {

using bytes = std::vector<uint8_t>;

// Reads the probe anew on each call, so a test may spoil its copy without touching another test's.
// A file that cannot be opened gives an empty vector here, not an error.
bytes probe_bytes() {
  std::ifstream f(PROBE_ELF, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), {});
}

// A view into the buffer, not a copy: writes through it change the image, and a resize or
// assignment of b may leave it dangling. The buffer must already hold a whole ELF header, since
// nothing here checks its size.
Elf32_Ehdr& header(bytes& b) { return *reinterpret_cast<Elf32_Ehdr*>(b.data()); }
// Follows e_phoff and steps by sizeof(Elf32_Phdr); e_phentsize is not read and n is not checked
// against e_phnum.
Elf32_Phdr& phdr(bytes& b, unsigned n) { return reinterpret_cast<Elf32_Phdr*>(b.data() + header(b).e_phoff)[n]; }
// With executable false this is the first loadable segment without PF_X, whether it is writable or
// not.
Elf32_Phdr& first_load(bytes& b, bool executable) {
  for (unsigned n = 0; n < header(b).e_phnum; ++n)
    if (phdr(b, n).p_type == PT_LOAD && bool(phdr(b, n).p_flags & PF_X) == executable) return phdr(b, n);
  // Not an image_error, so the handlers below let it through and the test fails, instead of
  // counting a probe of the wrong shape as a refusal.
  throw std::logic_error("probe without such a segment");
}

// The name becomes part of the gtest name, so it must be unique and hold only letters, digits and
// underscores. The message need only be a part of the error's text.
struct bad_case {
  const char* name;
  std::function<void(bytes&)> spoil;
  const char* message;
};

// Each row spoils one thing in a good probe, so that the check under test is the one that answers.
// The cuts land inside a structure: 30 bytes end in the middle of e_phoff (bytes 28 to 31), and
// e_phoff + 10 ends within the first 32-byte program header. A segment's end is exclusive, so an
// entry at p_vaddr + p_memsz is already outside.
const bad_case bad[] = {
    {"not_elf", [](bytes& b) { b = {'h', 'e', 'l', 'l', 'o'}; }, "not an ELF file"},
    {"empty", [](bytes& b) { b.clear(); }, "not an ELF file"},
    {"elf64", [](bytes& b) { b[EI_CLASS] = ELFCLASS64; }, "ELF64 image; only 32-bit (ELFCLASS32) images run here"},
    {"big_endian", [](bytes& b) { b[EI_DATA] = ELFDATA2MSB; }, "not a little-endian image"},
    {"other_machine", [](bytes& b) { header(b).e_machine = EM_X86_64; }, "x86-64 image; only i386 (EM_386) images run here"},
    {"shared_object", [](bytes& b) { header(b).e_type = ET_DYN; }, "is not an executable (ET_EXEC)"},
    {"header_cut", [](bytes& b) { b.resize(30); }, "file truncated inside the ELF header"},
    {"phdrs_cut", [](bytes& b) { b.resize(header(b).e_phoff + 10); }, "file truncated inside the program header table"},
    {"segment_cut", [](bytes& b) { b.resize(first_load(b, true).p_offset + 16); }, "file truncated inside segment"},
    {"file_larger_than_memory", [](bytes& b) { auto& p = first_load(b, true); p.p_filesz = p.p_memsz + 8; }, "exceeds memory size"},
    {"no_load", [](bytes& b) { for (unsigned n = 0; n < header(b).e_phnum; ++n) phdr(b, n).p_type = PT_NULL; }, "no loadable segment"},
    {"overlap", [](bytes& b) { first_load(b, false).p_vaddr = first_load(b, true).p_vaddr + 4; }, "loadable segments overlap"},
    {"entry_outside", [](bytes& b) { header(b).e_entry = 0x500000; }, "entry point 0x500000 lies outside every executable segment"},
    {"entry_in_data", [](bytes& b) { header(b).e_entry = first_load(b, false).p_vaddr; }, "lies outside every executable segment"},
    {"entry_at_segment_end", [](bytes& b) { auto& t = first_load(b, true); header(b).e_entry = t.p_vaddr + t.p_memsz; },
     "lies outside every executable segment"},
};

class loader_refuses : public testing::TestWithParam<bad_case> {};

TEST_P(loader_refuses, with_its_reason) {
  bytes b = probe_bytes();
  GetParam().spoil(b);
  try {
    // Parsing alone must refuse the image; no machine is built. An exception of another type is
    // not caught below and fails the test too.
    elf_image::parse(b);
    FAIL() << "accepted";
  } catch (const image_error& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// The generator puts the row's name in place of an index, so a failure reads
// bad_images/loader_refuses.with_its_reason/overlap.
INSTANTIATE_TEST_SUITE_P(bad_images, loader_refuses, testing::ValuesIn(bad), [](const auto& i) { return std::string(i.param.name); });

// The edges of what is allowed, each one byte from a refusal above.
TEST(loader, accepts_images_at_the_edges) {
  const struct {
    const char* name;
    std::function<void(bytes&)> edit;
  } rows[] = {
      {"a segment ending exactly at the end of the file",
       [](bytes& b) {
         auto& d = first_load(b, false);
         // Makes p_offset + p_filesz equal the file size; one byte more would be the segment_cut
         // case.
         d.p_filesz = static_cast<uint32_t>(b.size()) - d.p_offset;
         // The memory size must grow along with the file size, or the image would be refused as
         // file_larger_than_memory.
         d.p_memsz = std::max(d.p_memsz, d.p_filesz);
       }},
      {"two adjacent loadable segments",
       [](bytes& b) {
         auto& t = first_load(b, true);
         // Stretches the code up to the first data address, so the two ranges touch but share no
         // byte. This needs the data segment to lie above the code; otherwise the unsigned
         // difference wraps.
         t.p_filesz = t.p_memsz = first_load(b, false).p_vaddr - t.p_vaddr;
       }},
      {"the entry point at its segment's last byte",
       [](bytes& b) { auto& t = first_load(b, true); header(b).e_entry = t.p_vaddr + t.p_memsz - 1; }},
  };
  for (auto& r : rows) {
    bytes b = probe_bytes();
    r.edit(b);
    EXPECT_NO_THROW(elf_image::parse(b)) << r.name;
  }
}

TEST(loader, a_missing_file_names_the_system_error) {
  try {
    elf_image::read_file("/nonexistent/tovrask.elf");
    FAIL();
  } catch (const image_error& e) {
    // The whole text is compared, so the message holds the system's reason but not the path.
    EXPECT_STREQ(e.what(), "cannot open: No such file or directory");
  }
}

TEST(loader, a_segment_beyond_guest_memory_is_refused_before_anything_runs) {
  bytes b = probe_bytes();
  auto& data = first_load(b, false);
  // The start is 0x200000 - 0x1000 = 0x1ff000, and 0x2000 bytes from there end at 0x201000, one
  // page past the memory.
  data.p_vaddr = data.p_paddr = (2u << 20) - 0x1000; // ends past 2 MiB
  data.p_memsz = 0x2000;
  // Outside the try on purpose: the image itself is well formed and must parse. Only the machine
  // knows how much memory there is.
  program p = program::from(elf_image::parse(b));
  machine_config c;
  c.memory = 2u << 20;
  try {
    machine m(p, c);
    FAIL();
  } catch (const image_error& e) {
    EXPECT_STREQ(e.what(), "segment [0x1ff000, 0x201000) lies outside guest memory [0x0, 0x200000)");
  }
  // The same program fits once memory reaches 0x400000, which shows that the refusal came from the
  // memory size and not from the edited header.
  c.memory = 4u << 20;
  EXPECT_NO_THROW(machine(p, c));
}

TEST(loader, copies_data_zero_fills_bss_and_keeps_symbols) {
  // The machine is never run, so the reads below see memory as the loader left it, before guest
  // code could change it.
  machine m(probe::image(), probe::config(probe::count_plain));
  EXPECT_EQ(m.read32(m.symbol("results")), 0xAAAAAAAAu);
  EXPECT_EQ(m.read_text(m.symbol("long_text"), 3), "xxx");
  for (uint32_t off = 0; off < 4096; off += 4) ASSERT_EQ(m.read32(m.symbol("zeroed") + off), 0u);
  EXPECT_EQ(probe::image().image.entry(), m.symbol("kernel_entry"));
}

TEST(loader, finds_every_simulator_call_and_every_jump_to_itself) {
  const program& p = probe::image();
  EXPECT_EQ(p.sites.magic.size(), 8u); // panic, two in s_sim_ops, s_long_text, s_fail_return, s_kernel_test, two in s_log_full
  auto& spins = p.sites.spins;
  for (const char* f : {"spin_forever", "hangs"})
    EXPECT_NE(std::find(spins.begin(), spins.end(), p.image.symbols().address_of(f)), spins.end()) << f;
  // The two named functions, plus one spin for each of the 15 calls of test_main. A call added to
  // the probe changes this count and the return sites below together.
  EXPECT_EQ(spins.size(), 2u + 15u); // and the spin after each call of test_main
  EXPECT_EQ(p.sites.return_sites(p.image.symbols().address_of("test_main")).size(), 15u);
}

} // namespace

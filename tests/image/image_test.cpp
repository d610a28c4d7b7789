// The built kernel image checked byte for byte against its required layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "elf_file.h"
#include "newer_instructions.h"

namespace {

// Checks the built kernel as a file, without running it: its header, the tables and texts at fixed
// addresses, its symbols and sections, and the instructions objdump lists. The kernel is opened
// once and shared by the layout tests, which find addresses by symbol and compare the bytes loaded
// there. The instruction and GRUB tests loop over both freestanding images and run outside
// programs, judging their output or exit status. Made-up listings test the instruction check
// itself, and the last test covers where the hypervisor is linked and loaded.
const elf_file& image() {
  static const elf_file file(TOVRASK_IMAGE);
  return file;
}

// A missing name is recorded as a failure and gives 0, so the calling test goes on to its other
// checks.
uint32_t symbol_address(const std::string& name) {
  auto s = image().find_symbol(name);
  if (!s) ADD_FAILURE() << "no symbol " << name;
  return s ? s->address : 0;
}

uint32_t word(const std::vector<uint8_t>& b, size_t at) {
  // Little-endian. The top byte is made unsigned before its shift, as 0x80 or more there, such as
  // the 0xE4 of the header's checksum, would not fit an int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Returns what the command wrote to standard output. status gets the wait status from pclose, so 0
// means a normal exit with code 0. The pipe is released before pclose, or the unique_ptr would
// close it a second time.
std::string run(const std::string& command, int* status) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> chunk;
  while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe.get())) out.append(chunk.data(), n);
  *status = pclose(pipe.release());
  return out;
}

TEST(Image, IsAnI386ExecutableEnteredAtKernelEntry) {
  const Elf32_Ehdr& h = image().header();
  EXPECT_EQ(h.e_ident[EI_CLASS], ELFCLASS32);
  EXPECT_EQ(h.e_ident[EI_DATA], ELFDATA2LSB);
  EXPECT_EQ(h.e_machine, EM_386);
  EXPECT_EQ(h.e_type, ET_EXEC);
  EXPECT_EQ(h.e_entry, symbol_address("kernel_entry"));
}

TEST(Image, MultibootHeaderOpensTheFirstLoadSegment) {
  const auto& segments = image().image().segments();
  ASSERT_FALSE(segments.empty());
  const tovrask::segment& first = segments.front();
  EXPECT_EQ(first.address, 0x100000u);
  EXPECT_EQ(first.file_offset % 4, 0u);
  EXPECT_LE(first.file_offset + 12, 8192u) << "the loader only searches the first 8 KiB";

  // Magic, flags and checksum must add up to 0 in 32 bits: 0x1BADB002 + 0 + 0xE4524FFE is
  // 0x100000000, which wraps to 0. The 244 bytes after them are zero up to 0x100100, where the IDT
  // starts.
  const auto header = image().read(0x100000, 12);
  EXPECT_EQ(word(header, 0), 0x1BADB002u);
  EXPECT_EQ(word(header, 4), 0u);
  EXPECT_EQ(word(header, 8), 0xE4524FFEu);
  EXPECT_EQ(static_cast<uint32_t>(word(header, 0) + word(header, 4) + word(header, 8)), 0u);
  EXPECT_EQ(image().read(0x10000C, 0x100 - 0xC), std::vector<uint8_t>(0x100 - 0xC, 0));
}

// The addresses leave no gap between the tables: 256 gates of 8 bytes fill 0x100100 to 0x100900,
// ten descriptors of 8 reach 0x100950, and the 104-byte TSS ends at 0x1009B8, where the handler
// starts. A table that grows moves what follows it.
TEST(Image, TablesAndCodeSitAtTheirOffsets) {
  EXPECT_EQ(symbol_address("boot_idt"), 0x100100u);
  EXPECT_EQ(symbol_address("boot_gdt"), 0x100900u);
  EXPECT_EQ(symbol_address("boot_tss"), 0x100950u);
  EXPECT_EQ(symbol_address("double_fault_handler"), 0x1009B8u);
  EXPECT_LT(symbol_address("double_fault_handler"), symbol_address("kernel_entry"));
  EXPECT_LT(symbol_address("kernel_entry"), symbol_address("fatal_paint"));
  // Nothing else between them: each follows the one before directly.
  for (const auto& s : image().symbols()) {
    // Unnamed records and names with a dot are passed over; another name strictly between the
    // handler and fatal_paint fails.
    if (s.value > 0x1009B8 && s.value < symbol_address("fatal_paint") && !s.name.empty() &&
        s.name != "kernel_entry" && s.name.find('.') == std::string::npos)
      ADD_FAILURE() << s.name << " lies between the boot routines";
  }
}

TEST(Image, IdtHasOnlyTheDoubleFaultGate) {
  const auto idt = image().read(0x100100, 2048);
  const uint32_t handler = symbol_address("double_fault_handler");
  for (int gate = 0; gate < 256; ++gate) {
    std::vector<uint8_t> bytes(idt.begin() + gate * 8, idt.begin() + gate * 8 + 8);
    if (gate != 8) {
      EXPECT_EQ(bytes, std::vector<uint8_t>(8, 0)) << "gate " << gate;
      continue;
    }
    // The handler's address is split, low half in bytes 0 and 1, high half in 6 and 7: 0x1009B8 is
    // stored as B8 09 and 10 00. Selector 0x10 is GDT entry 2, kernel code, and 0x8E marks a
    // present ring 0 32-bit interrupt gate.
    EXPECT_EQ(bytes[0] | bytes[1] << 8 | bytes[6] << 16 | bytes[7] << 24, handler);
    EXPECT_EQ(bytes[2] | bytes[3] << 8, 0x10);
    EXPECT_EQ(bytes[4], 0);
    EXPECT_EQ(bytes[5], 0x8E);
  }
}

TEST(Image, GdtBytesAsStored) {
  // The descriptor spreads the base over bytes 2, 3, 4 and 7, so 0x100950 gives 50 09 10 and 00;
  // the limit 0x67 is the TSS size less one. Type 0x89 is an available TSS, as the file holds it:
  // loading the task register would set the busy bit and make it 0x8B.
  const uint32_t tss = symbol_address("boot_tss");
  const std::vector<std::vector<uint8_t>> expected = {
      {0, 0, 0, 0, 0, 0, 0, 0},                                     // null
      {0x67, 0x00, static_cast<uint8_t>(tss), static_cast<uint8_t>(tss >> 8),
       static_cast<uint8_t>(tss >> 16), 0x89, 0x00, static_cast<uint8_t>(tss >> 24)}, // TSS
      {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x9B, 0xCF, 0x00},             // kernel code
      {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x93, 0xCF, 0x00},             // kernel data
      {0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFB, 0xCF, 0x00},             // user code
      {0xFF, 0xFF, 0x00, 0x00, 0x00, 0xF2, 0xCF, 0x00},             // user data
      {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}};
  const auto gdt = image().read(0x100900, 80);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(std::vector<uint8_t>(gdt.begin() + i * 8, gdt.begin() + i * 8 + 8), expected[i]) << "entry " << i;
}

TEST(Image, TssIsZeroButSs0AndIoMapBase) {
  // SS0 is 0x18, GDT entry 3, kernel data. The I/O map base 0x68 equals the TSS size, so it points
  // past the limit and there is no permission bitmap. Both are then zeroed in this copy, so that
  // one comparison covers the rest.
  auto tss = image().read(0x100950, 104);
  EXPECT_EQ(tss[8] | tss[9] << 8, 0x18);
  EXPECT_EQ(tss[102] | tss[103] << 8, 0x68);
  tss[8] = tss[102] = 0;
  EXPECT_EQ(tss, std::vector<uint8_t>(104, 0));
}

TEST(Image, FatalTextsAreAttributedInLightMagenta) {
  const struct {
    const char* symbol;
    std::string text;
  } cases[] = {{"double_fault_screen_text", "Double fault! "},
               {"kernel_return_screen_text", "Kernel cannot return()! "}};
  for (const auto& c : cases) {
    // Each character is followed by its attribute byte, and a single zero byte ends the text: the
    // 14 characters of the first make 29 bytes.
    std::vector<uint8_t> expected;
    for (char ch : c.text) {
      expected.push_back(static_cast<uint8_t>(ch));
      expected.push_back(0x0D);
    }
    expected.push_back(0);
    EXPECT_EQ(image().read(symbol_address(c.symbol), expected.size()), expected) << c.symbol;
  }
  const std::string log = "\n***** Double fault!\n";
  const auto bytes = image().read(symbol_address("double_fault_log_text"), log.size() + 1);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end() - 1), log);
  EXPECT_EQ(bytes.back(), 0);
}

TEST(Image, BootStackIsFourKiBOfInitialisedData) {
  // Kept in a variable because symbols() builds a new vector on each call, and the iterator must
  // be compared with the end of the same one.
  const auto all = image().symbols();
  const auto s = std::find_if(all.begin(), all.end(), [](const elf_file::symbol& e) { return e.name == "boot_stack"; });
  ASSERT_NE(s, all.end());
  EXPECT_EQ(s->size, 4096u);
  const Elf32_Shdr section = image().sections().at(s->section_index);
  // PROGBITS means the stack takes up bytes in the file; a NOBITS section would only be memory to
  // zero.
  EXPECT_EQ(section.sh_type, static_cast<uint32_t>(SHT_PROGBITS));
  EXPECT_TRUE(section.sh_flags & SHF_WRITE);
}

TEST(Image, EveryNamedRoutineAndGlobalIsASymbol) {
  for (const char* name :
       {"kernel_entry", "double_fault_handler", "fatal_paint", "guest_startup", "host_startup",
        "n_phys_frames", "guest_mode", "guest_max_vaddr", "guest_region", "boot_stack", "hv_is_guest",
        "hv_maxvaddr", "phys_frames", "boot_idt", "boot_gdt", "boot_tss", "mb_memory_intake",
        "region_low", "region_mid", "region_high", "parse_cmdline", "default_argv", "pic_init",
        "pic_program", "pic_ack_irq", "pic_ack_master", "pic_ack_slave", "load_gdt", "load_idt",
        "read_idt_base", "read_gdt_base", "disable_interrupts", "enable_interrupts", "read_tsc",
        "port_in8", "port_in16", "port_in32", "port_out8", "port_out16", "port_out32", "get_cr0",
        "get_cr2", "get_cr3", "get_cr4", "set_cr0", "set_cr2", "set_cr3", "set_cr4", "tss_base",
        "get_esp0", "set_esp0", "io_delay", "load_task_register", "test_main", "test_trigger_fault",
        "test_fault_handler", "lmm_reset", "lmm_add_region", "lmm_add_free", "lmm_free", "lmm_alloc",
        "lmm_alloc_gen", "lmm_find_free", "lmm_remove_free", "malloc_lmm", "malloc_lmm_in_use",
        "_malloc", "sim_call", "sim_op_0", "sim_op_1", "sim_print", "sim_op_3", "sim_op_4", "sim_op_5",
        "sim_op_6", "sim_op_7", "sim_announce_name", "sim_printf", "sim_vprintf", "vsprintf",
        "vsnprintf", "sprintf", "snprintf", "format_core", "emit_unsigned", "emit_hex8",
        "console_line", "console_cursor", "console_putbyte", "console_putbytes", "putchar", "puts",
        "vprintf", "printf", "panic", "strlen", "strchr", "strtok", "memcpy"})
    EXPECT_TRUE(image().find_symbol(name)) << name;
}

TEST(Image, HasNoConstructorsAndNoUndefinedSymbols) {
  auto init = image().section(".init_array");
  EXPECT_TRUE(!init || init->sh_size == 0);
  EXPECT_FALSE(image().section(".ctors"));
  // An ELF symbol table opens with an unnamed, undefined entry, so only named symbols are held to
  // this.
  for (const auto& s : image().symbols())
    if (!s.name.empty()) EXPECT_NE(s.section_index, SHN_UNDEF) << s.name << " is undefined";
}

// Both freestanding images: the kernel, and the bare-metal hypervisor that
// runs it as a guest. Each row names a routine its listing must hold.
const struct {
  const char* path;
  const char* routine;
} freestanding_images[] = {{TOVRASK_IMAGE, "host_startup"}, {TOVRASK_HV_IMAGE, "hv_main"}};

TEST(Image, HasNoFloatingPointOrVectorInstruction) {
  for (const auto& img : freestanding_images) {
    int status = 0;
    // Raw bytes are left out because an opcode byte such as fa would match the pattern for x87
    // mnemonics. objdump's default AT&T syntax is needed too, as the pattern looks for registers
    // written with a % sign.
    const std::string listing = run(std::string(OBJDUMP) + " -d --no-show-raw-insn " + img.path, &status);
    ASSERT_EQ(status, 0) << img.path;
    // Without this an empty listing would pass, as the loop below would have no line to refuse.
    ASSERT_NE(listing.find(std::string("<") + img.routine + ">:"), std::string::npos) << img.path;
    // x87 mnemonics all start with f (fld, fnstcw, fwait...); MMX and SSE name
    // %mm and %xmm registers, or are emms and the like.
    const std::regex forbidden(R"(^\s*[0-9a-f]+:\s+(f[a-z0-9]+\b|emms\b|.*%x?mm|.*%st\b))");
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);)
      EXPECT_FALSE(std::regex_search(line, forbidden)) << img.path << ": " << line;
  }
}

// Built for the 80386, so that start-up runs on every x86 from it on: a
// CMOV (i686) or BSWAP (i486) anywhere would end start-up on an older model.
TEST(Image, HasNoInstructionNewerThanThe386) {
  for (const auto& img : freestanding_images) {
    int status = 0;
    const std::string listing = run(std::string(OBJDUMP) + " -d -M intel --no-show-raw-insn " + img.path, &status);
    ASSERT_EQ(status, 0) << img.path;
    ASSERT_NE(listing.find(std::string("<") + img.routine + ">:"), std::string::npos) << img.path;
    std::set<std::string> objects;
    // Tables placed among code are disassembled as if they were instructions, so the check is
    // given their names to pass over. The vector from symbols() owns its strings and does not need
    // the temporary elf_file during the loop.
    for (const auto& s : elf_file(img.path).symbols())
      if (s.type == STT_OBJECT) objects.insert(s.name);
    EXPECT_EQ(newer_than_i386(listing, objects), std::vector<std::string>{}) << img.path;
  }
  // The exemption works only while the tables carry the object type in the symbol table, which is
  // confirmed here for the kernel's GDT.
  std::set<std::string> objects;
  for (const auto& s : image().symbols())
    if (s.type == STT_OBJECT) objects.insert(s.name);
  EXPECT_TRUE(objects.count("boot_gdt")) << "the tables in .boot are data objects";
}

// Some instructions are judged by the function that holds them: rdtsc is refused in test_main but
// accepted in read_tsc.
TEST(Image, TheInstructionCheckKnowsWhatIsNewerThanThe386) {
  const struct {
    const char* function;
    const char* text;
    bool refused;
  } rows[] = {
      {"lmm_alloc", "cmovne eax,edx", true},          // i686
      {"format_core", "bswap eax", true},             // i486
      {"lmm_free", "lock cmpxchg DWORD PTR [ecx],edx", true},
      {"lmm_free", "xadd DWORD PTR [ecx],edx", true},
      {"host_startup", "cpuid", true},                // Pentium
      {"host_startup", "invlpg [eax]", true},         // i486
      {"test_main", "rdtsc", true},
      {"read_tsc", "rdtsc", false},                   // the primitive itself
      {"host_startup", "mov eax,cr4", true},
      {"set_cr4", "mov cr4,eax", false},
      {"set_cr0", "mov cr0,eax", false},
      {"format_core", "nop DWORD PTR [eax+0x0]", true}, // multi-byte nop, P6
      {"format_core", "tzcnt ecx,edi", true},         // rep bsf
      {"format_core", "endbr32", true},
      {"format_core", "nop", false},
      {"test_fault_handler", "ud2", false},
      {"memcpy", "rep movs BYTE PTR es:[edi],BYTE PTR ds:[esi]", false},
      {"strlen", "sete al", false},
      {"strlen", "jecxz 100a00 <strlen+0x10>", false},
      {"kernel_entry", "jmp 0x10:0x100a2b", false},
      {"boot_gdt", "cmovne eax,edx", false},          // a table's bytes, not code
  };
  for (const auto& r : rows) {
    // One function holding one instruction, laid out as objdump does, so a refused row must give
    // exactly one finding and an accepted row none.
    const std::string listing = std::string("00100000 <") + r.function + ">:\n  100000:\t" + r.text + "\n";
    EXPECT_EQ(newer_than_i386(listing, {"boot_gdt"}).size(), r.refused ? 1u : 0u) << r.function << ": " << r.text;
  }
}

TEST(Image, GrubAcceptsItAsMultiboot) {
  if (std::string(GRUB_FILE).empty()) GTEST_SKIP() << "grub-file not installed";
  for (const auto& img : freestanding_images) {
    int status = 0;
    // grub-file answers through its exit status, so its output is dropped.
    run(std::string(GRUB_FILE) + " --is-x86-multiboot " + img.path, &status);
    EXPECT_EQ(status, 0) << img.path;
  }
}

// The hypervisor is entered where the loader put it, paging off: its entry
// and first segment are identity-linked, every other segment is linked at
// the fixed offset above where it is loaded, and none lies in guest RAM.
TEST(Image, HypervisorIsEnteredLowAndRunsHigh) {
  const elf_file hv(TOVRASK_HV_IMAGE);
  auto entry = hv.find_symbol("hv_boot");
  ASSERT_TRUE(entry);
  EXPECT_EQ(hv.header().e_entry, entry->address);
  const auto& loads = hv.image().segments();
  ASSERT_EQ(loads.size(), 3u);
  EXPECT_EQ(loads[0].address, 0x100000u);
  EXPECT_EQ(loads[0].physical_address, 0x100000u);
  EXPECT_GE(hv.header().e_entry, loads[0].address);
  EXPECT_LT(hv.header().e_entry, loads[0].address + loads[0].mem_size);
  EXPECT_LE(loads[0].file_offset + 12, 8192u) << "the loader only searches the first 8 KiB";
  for (size_t i = 1; i < loads.size(); ++i) {
    // The difference is 0xFFB00000, so a segment loaded at 0x101000 is linked at 0xFFC01000.
    EXPECT_EQ(loads[i].address - loads[i].physical_address, 0xFFC00000u - 0x100000u) << "segment " << i;
    // The offset alone does not ensure this: a segment loaded at 0xFF000 would be linked at
    // 0xFFBFF000 and still show the right difference.
    EXPECT_GE(loads[i].address, 0xFFC00000u) << "segment " << i;
  }
  auto init = hv.section(".init_array");
  EXPECT_TRUE(!init || init->sh_size == 0);
  for (const auto& s : hv.symbols())
    if (!s.name.empty()) EXPECT_NE(s.section_index, SHN_UNDEF) << s.name << " is undefined";
}

} // namespace

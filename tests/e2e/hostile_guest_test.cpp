// Hostile guests and images through the tool: each row a few patched bytes or a one-field change to the real image, with the verdict or exit 2 it must give.
#include <gtest/gtest.h>

#include <cstring>

#include "e2e.h"
#include "run/fault_matrix.h"
#include "run/host_faults.h"

namespace {

using e2e::run_tool;

uint32_t at(const char* symbol) { return e2e::kernel().image.symbols().address_of(symbol); }

std::string hex_bytes(const std::string& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += {digits[c >> 4], digits[c & 15]};
  return s;
}
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// jmp rel32 from `from` (the jump's own address) to `to`.
std::string jump(uint32_t from, uint32_t to) { return "\xE9" + le32(to - (from + 5)); }

// The kernel's own rep movsb, reached from test_main with the copy's
// registers set: DF set, so that the engine, not the machine's one-step
// copy, carries it out store by store, a block per element.
std::string long_copy_patch() {
  uint32_t site = 0;
  for (uint32_t s : e2e::kernel().sites.string_ops)
    for (auto& r : e2e::kernel().image.code())
      if (!site && s >= r.address && s + 2 <= r.address + r.size && e2e::kernel().image.file_bytes(r.file_offset + (s - r.address), 2)[1] == 0xA4)
        site = s;
  std::string code = "\xB9" + le32(0x01000000) + "\xBE" + le32(0x01800000) + "\xBF" + le32(0x01C00000) + "\xFD";
  code += jump(at("test_main") + static_cast<uint32_t>(code.size()), site);
  return "test_main=" + hex_bytes(code);
}

// A store into the ROM, read back: ignored, the jne skips ud2 and the
// processor halts with interrupts off.
std::string rom_store_patch() {
  std::string code = std::string("\xC6\x05", 2) + le32(0xF0000) + "\x55" + std::string("\x80\x3D", 2) + le32(0xF0000) + "\x55" +
                     "\x75\x02\x0F\x0B\xF4";
  return "test_main=" + hex_bytes(code);
}

// inc dword [test_main + 12]; jmp test_main: every round rewrites the
// block it runs in, so the engine translates it again each time.
std::string rewriting_loop_patch() {
  std::string code = std::string("\xFF\x05", 2) + le32(at("test_main") + 12) + "\xEB\xF8" + std::string(8, '\x90');
  return "test_main=" + hex_bytes(code);
}

// A copy of the image with bytes written at `symbol` in the file.
std::string image_with(const char* name, const char* symbol, const std::string& bytes) {
  e2e::elf_bytes e;
  uint32_t address = at(symbol);
  for (auto* p : e.loads())
    if (address >= p->p_vaddr && address < p->p_vaddr + p->p_filesz)
      std::memcpy(e.b.data() + p->p_offset + (address - p->p_vaddr), bytes.data(), bytes.size());
  return e2e::tmp().file(name, e.b);
}

// A copy with the data segment (the second loaded one) moved to `address`.
std::string image_at(const char* name, uint32_t address) {
  e2e::elf_bytes e;
  e.loads().at(1)->p_vaddr = e.loads().at(1)->p_paddr = address;
  return e2e::tmp().file(name, e.b);
}

std::string stripped() {
  static const std::string path = [] {
    std::string p = e2e::tmp().dir() + "/stripped.elf";
    if (std::system(("strip -o '" + p + "' '" TOVRASK_IMAGE "'").c_str()) != 0) throw std::runtime_error("strip");
    return p;
  }();
  return path;
}

// The verdict line: the last but for the diagnosis's lines after it.
std::string verdict_line_of(const std::string& out) {
  std::string text = "\n" + out;
  auto at = text.rfind("\nVERDICT: ");
  if (at == std::string::npos) return "";
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

struct row {
  const char* name;
  std::vector<std::string> args; // after the command; the image is TOVRASK_IMAGE unless the row names one
  int exit_code;
  const char* said; // in the last line of stdout, or on stderr for exit 2
};

std::string last_line(const std::string& out) {
  auto end = out.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  auto start = out.rfind('\n', end);
  return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

void check(const std::vector<row>& rows) {
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto t = run_tool(r.args);
    EXPECT_EQ(t.code, r.exit_code) << t.out << t.err;
    const std::string& where = r.exit_code == 2 ? t.err : last_line(t.out);
    EXPECT_NE(where.find(r.said), std::string::npos) << "said: " << where;
  }
}

const std::string K = TOVRASK_IMAGE;

TEST(hostile_guest, instructions_the_engine_cannot_translate_raise_invalid_opcode) {
  const char* ud = "invalid opcode (#UD) with no handler registered for vector 6 at ";
  check({
      {"ljmp through a register at the entry", {"run", K, "--patch", "kernel_entry=ffeb"}, 3, ud},
      {"the same in host mode", {"run", "--mode", "host", K, "--screen", "none", "--patch", "kernel_entry=ffeb"}, 3,
       "triple fault (#UD -> #GP -> #GP -> #DF -> #GP -> triple fault)"},
      {"lcall through a register", {"run", K, "--patch", "test_main=ffd8"}, 3, ud},
      {"ljmp through EAX", {"run", K, "--patch", "test_main=ffe8"}, 3, ud},
      {"lock cmp on memory", {"run", K, "--patch", "test_main=f03908"}, 3, ud},
      {"lock cmpsb", {"run", K, "--patch", "test_main=f0a6"}, 3, ud},
      {"lock bts on a register", {"run", K, "--patch", "test_main=f00fabc0"}, 3, ud},
      {"after another instruction in its block", {"run", K, "--patch", "test_main=9090ffeb"}, 3,
       "invalid opcode (#UD) with no handler registered for vector 6 at test_main+0x2"},
      // mov $0xebff, %eax; ud2: the bytes inside the immediate start no instruction.
      {"ff eb inside an immediate", {"run", K, "--patch", "test_main=b8ffeb00000f0b"}, 3,
       "invalid opcode (#UD) with no handler registered for vector 6 at test_main+0x5"},
      {"lock cmp in host mode", {"run", "--mode", "host", K, "--screen", "none", "--patch", "test_main=f03908"}, 3,
       "#UD -> #GP -> #GP -> #DF at test_main"},
  });
}

// The translator saw ud2; the guest's memory keeps its own bytes.
TEST(hostile_guest, memory_keeps_the_rejected_bytes) {
  tovrask::machine_config c;
  c.mode = tovrask::boot_mode::host;
  c.patches.push_back(tovrask::parse_patch("test_main=f03908", e2e::kernel().image.symbols()));
  tovrask::machine m(e2e::kernel(), c);
  m.run();
  EXPECT_EQ(m.read32(at("test_main")) & 0xFFFFFF, 0x0839F0u);
}

TEST(hostile_guest, every_run_stays_within_its_limits) {
  check({
      {"jmp . written into ROM at 0xc0000", {"run", "--mode", "host", K, "--screen", "none", "--timeout", "1", "--budget", "1000", "--patch",
                                             "kernel_entry=66c70500000c00ebfeb800000c00ffe0"},
       5, "the instruction budget ran out"},
      {"a store into ROM is ignored", {"run", "--mode", "host", K, "--screen", "none", "--patch", rom_store_patch()}, 5,
       "the processor halted with interrupts off"},
      {"a rep movsb of 16 MiB, one store at a time", {"run", "--mode", "host", K, "--screen", "none", "--budget", "100000000000",
                                                       "--timeout", "0.2", "--patch", long_copy_patch()},
       5, "the time limit ran out"},
      {"code that rewrites itself each round", {"run", K, "--budget", "100000000000", "--timeout", "0.2", "--patch", rewriting_loop_patch()},
       5, "the time limit ran out"},
  });
}

// A `jmp .` is a spin wherever it runs, not only at the image's own sites: the run ends there at once instead of
// waiting out its budget (a budget of a million million would take hours). Every row would be a TIMEOUT otherwise.
TEST(hostile_guest, a_jump_to_itself_anywhere_is_a_spin) {
  const std::string forever = "100000000000";
  // mov $0x300000, %eax; movw $0xfeeb, (%eax); jmp *%eax: the guest writes the spin and runs it.
  const std::string written = "test_main=b80000300066c700ebfeffe0";
  check({
      {"patched at test_main", {"run", K, "--budget", forever, "--patch", "test_main=ebfe"}, 4,
       "spin at test_main, called from guest_startup, without a verdict"},
      {"the long form after a nop", {"run", K, "--budget", forever, "--patch", "test_main=90e9fbffffff"}, 4, "spin at test_main+0x1, without"},
      {"written by the guest", {"run", K, "--budget", forever, "--patch", written}, 4, "spin at 0x300000, without a verdict"},
      {"written by the guest in host mode", {"run", "--mode", "host", K, "--screen", "none", "--budget", forever, "--patch", written}, 4,
       "spin at 0x300000, without a verdict"},
      {"patched at panic", {"run", K, "--frames", "4099", "--budget", forever, "--patch", "panic=ebfe"}, 4,
       "spin at panic, called from"},
      // Loops that are not a jump to itself still run to the budget.
      {"a loop of two", {"run", K, "--budget", "1000", "--patch", "test_main=90ebfd"}, 5, "the instruction budget ran out"},
      {"eb fe inside an immediate", {"run", K, "--budget", "1000", "--patch", "test_main=b8ebfe0000ebf9"}, 5, "the instruction budget ran out"},
  });
}

// Runs on one thread share an engine and its translations: a spin patched in one run is no spin in the next,
// where the same address holds the image's bytes or a loop that comes back to it block after block.
TEST(hostile_guest, a_spin_patched_in_an_earlier_run_is_gone_in_the_next) {
  const auto& k = e2e::kernel();
  auto run_with = [&](const char* patch, uint64_t budget) {
    tovrask::machine_config c;
    c.budget = budget;
    if (patch) c.patches.push_back(tovrask::parse_patch(patch, k.image.symbols()));
    return tovrask::machine(k, c).run();
  };
  EXPECT_EQ(run_with("test_main=ebfe", 100000000000).end.reason, tovrask::stop_reason::spin);
  tovrask::outcome plain = run_with(nullptr, 50000000);
  EXPECT_EQ(tovrask::judge(plain).verdict, tovrask::verdict::pass) << tovrask::judge(plain).reason;
  EXPECT_EQ(run_with("test_main=90ebfd", 1000).end.reason, tovrask::stop_reason::instruction_limit);
}

TEST(hostile_guest, gates_with_bad_code_selectors_end_in_the_processors_triple_fault) {
  const char* triple = "triple fault (int 0xde -> #GP -> #GP -> #DF -> #GP -> triple fault)";
  std::vector<row> rows;
  for (const char* selector : {"5000", "0b00", "4800", "0000", "1800", "2000"})
    rows.push_back({selector, {"run", "--mode", "host", K, "--screen", "none", "--patch", std::string("boot_idt+0x42=") + selector}, 3, triple});
  rows.push_back({"the code selector with RPL 3", {"run", "--mode", "host", K, "--screen", "none", "--patch", "boot_idt+0x42=1300"}, 0,
                  "HOST-END"});
  check(rows);
}

TEST(hostile_guest, a_halted_processor_never_runs_again) {
  check({
      {"cli; hlt in host mode", {"run", "--mode", "host", K, "--screen", "none", "--patch", "test_main=faf4"}, 5,
       "TIMEOUT (the processor halted with interrupts off: it never runs again at test_main+0x1)"},
      {"sti; hlt: no interrupt source", {"run", "--mode", "host", K, "--screen", "none", "--patch", "test_main=fbf4"}, 5,
       "halted with interrupts on, and this PC has no interrupt source"},
      {"hlt at CPL 3 in guest mode", {"run", K, "--patch", "test_main=f4"}, 3, "privileged instruction `hlt' is not emulated"},
  });
}

// The hypervisor reads a hypercall's words with the guest's rights: its own
// pages (the page directory at 0xffc00000) are supervisor pages, no
// arguments to a guest at CPL 3, however the hypervisor itself may read them.
TEST(hostile_guest, hypercall_words_on_the_hypervisors_pages_cannot_be_read) {
  // mov esp, 0xffc00000; mov eax, OP; int 0xde
  auto call = [](const char* op) { return std::string("test_main=bc0000c0ffb8") + op + "000000cdde"; };
  check({
      {"HV_OP_EXIT", {"run", K, "--patch", call("01")}, 3, "HV_OP_EXIT status at ESP 0xffc00000 cannot be read"},
      {"HV_OP_SET_HANDLER", {"run", K, "--patch", call("03")}, 3, "HV_OP_SET_HANDLER arguments at ESP 0xffc00000 cannot be read"},
  });
}

TEST(hostile_guest, a_stripped_image_is_judged_without_its_symbols_or_refused) {
  check({
      {"guest run", {"run", stripped()}, 0, "PASS (exit hypercall with status 0 (the image has no test_main symbol"},
      {"host run", {"run", "--mode", "host", stripped(), "--screen", "none"}, 0, "HOST-END"},
      {"guest fault matrix", {"faults", stripped()}, 0, "a passing run passes 0 anyway"},
      {"host fault cases", {"faults", "--mode", "host", stripped()}, 2, "the image lacks test_main, boot_idt"},
      {"a patch at a symbol", {"run", stripped(), "--patch", "test_main=90"}, 2, "the image has no symbol test_main"},
  });
}

TEST(hostile_guest, placement_outside_the_guests_memory_is_refused) {
  check({
      {"a segment in VGA memory", {"run", "--mode", "host", image_at("vga.elf", 0xA0000)}, 2, "lies outside RAM"},
      {"a segment on the text buffer", {"run", "--mode", "host", image_at("text.elf", 0xB8000)}, 2, "lies outside RAM"},
      {"a segment in ROM", {"run", "--mode", "host", image_at("rom.elf", 0xF0000)}, 2, "lies outside RAM"},
      {"a segment across RAM and VGA memory", {"run", "--mode", "host", image_at("across.elf", 0x9F000)}, 2, "lies outside RAM"},
      {"a patch on the hypervisor's page directory", {"run", K, "--patch", "0xffc00000=90"}, 2, "outside the guest's memory"},
      {"a patch on the loader's ROM", {"run", "--mode", "host", K, "--patch", "0xf0000=90"}, 2, "in the loader's ROM"},
      {"an offset that wraps", {"run", K, "--patch", "test_main+0xffffffff=90"}, 2, "the offset runs past 4 GiB"},
  });
}

// Every row of a matrix, run in this process on engines kept from row to
// row, equals a fresh process's run of that kind. The image's test_main
// reads where no memory is, in the middle of a block: a kept engine once
// reported the block's start.
TEST(hostile_guest, fault_matrix_rows_equal_fresh_runs) {
  std::string broken = image_with("reads_nowhere.elf", "test_main", std::string("\x90\x90\xA1\x00\x00\x00\xF0", 7)); // nop; nop; mov 0xf0000000, %eax
  tovrask::program image = tovrask::program::load(broken);
  auto same = [](const tovrask::judgement& j, const e2e::tool_result& fresh) {
    std::string line = verdict_line_of(fresh.out), verdict = "VERDICT: " + std::string(tovrask::name_of(j.verdict));
    // A time limit stops a run anywhere: only the verdict must agree.
    if (j.verdict == tovrask::verdict::timeout) EXPECT_EQ(line.substr(0, verdict.size()), verdict);
    else EXPECT_EQ(line, verdict + " (" + j.reason + ")");
  };

  tovrask::machine_config c;
  c.time_limit = std::chrono::milliseconds(300);
  auto rows = tovrask::fault_matrix(image, c);
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows[0].judged.reason, "page fault (#PF) at 0xf0000000 with no handler registered for vector 14 at test_main+0x2");
  for (auto& r : rows) {
    SCOPED_TRACE(std::string(r.fault->name));
    same(r.judged, run_tool({"run", broken, "--timeout", "0.3", "--hv-fault", std::string(r.fault->name)}));
    EXPECT_FALSE(r.as_expected);
    EXPECT_EQ(r.why, "the run ended another way: " + r.judged.reason);
  }

  tovrask::machine_config h;
  h.mode = tovrask::boot_mode::host;
  auto host_rows = tovrask::host_fault_matrix(image, h);
  EXPECT_EQ(host_rows[0].judged.reason, "read from physical 0xf0000000, which no memory backs at test_main+0x2");
  for (auto& r : host_rows) {
    SCOPED_TRACE(std::string(r.fault->name));
    std::vector<std::string> args{"run", "--mode", "host", broken, "--screen", "none"};
    if (!r.fault->patch.empty()) args.insert(args.end(), {"--patch", std::string(r.fault->patch)});
    same(r.judged, run_tool(args));
  }
}

} // namespace

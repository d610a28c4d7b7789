// A task switch through a task gate: the checks of the TSS descriptor before it, the old task saved and the new one loaded.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "host/task_switch.h"

using namespace tovrask;

namespace {

// Registers only, as the machine's guest_context gives them.
class registers final : public guest_context {
public:
  // A register never set reads as 0, which is how CR0 and the segment registers the fixture leaves
  // alone start out.
  uint32_t get(reg r) const override { return r_.count(r) ? r_.at(r) : 0; }
  void set(reg r, uint32_t v) override { r_[r] = v; }
  // Memory reaches switch_task as a separate argument, so a call here is unexpected and the throw
  // makes the test fail.
  user_view& memory() override { throw std::logic_error("not used"); }
  const disassembler& decoder() const override { throw std::logic_error("not used"); }
  std::optional<insn> instruction_at(uint32_t) const override { return std::nullopt; }
  std::string describe(uint32_t) const override { return {}; }
  void record(trace_detail) override {}
  void end(stop) override {}

private:
  std::map<reg, uint32_t> r_;
};

// GDT at 0x9000: code 0x08, data 0x10, the old task's TSS 0x18 (busy, at 0xA000), the new one's 0x20 (at
// 0xA100), data not present 0x28.
constexpr uint32_t gdt_base = 0x9000, old_tss = 0xA000, new_tss = 0xA100;
// The limit is the offset of the last valid byte: six entries of 8 bytes give 47, so selector 0x28
// is the last that fits and 0x100 lies past the end.
constexpr uint16_t gdt_limit = 6 * 8 - 1;
constexpr uint64_t tss_descriptor(uint32_t base, uint8_t type, uint32_t limit) {
  // The base is split, 24 bits at bit 16 and the top 8 at bit 56; 0x80 is the present bit. Base
  // 0xA100, type 0x9 and limit 0x67 give 0x00008900A1000067. Limit bits above 15 are dropped,
  // which the small limits here never need.
  return (limit & 0xFFFF) | uint64_t(base & 0xFFFFFF) << 16 | uint64_t(0x80 | type) << 40 | uint64_t(base >> 24) << 56;
}

struct fixture {
  physical_memory m;
  // Built from m, so m must stay declared before it.
  user_view linear{m};
  registers cpu;
  // Empty until switch_task calls back, which lets a test tell that the task register was not
  // touched.
  std::optional<std::tuple<uint16_t, uint32_t, uint32_t, uint32_t>> tr;
  std::optional<std::tuple<uint16_t, uint16_t, uint32_t>> entered;
  fixture(uint64_t target_descriptor) {
    m.add_bank(0, 0x10000, "ram");
    // An entry's index times 8 is its selector, so the descriptor under test at index 4 is reached
    // as 0x20.
    const uint64_t gdt[] = {0, 0x00CF9A000000FFFF, 0x00CF92000000FFFF, tss_descriptor(old_tss, 0xB, 0x67), target_descriptor,
                           0x00CF12000000FFFF};
    std::memcpy(m.bytes(gdt_base, sizeof gdt).data(), gdt, sizeof gdt);
    // The new task: EIP 0x3000, EFLAGS 0x2, EAX 0x1111, ESP 0x7000, flat segments, no LDT.
    uint32_t t[26] = {};
    // Indices count dwords: t[8] is byte 32 of the TSS, t[14] byte 56. The 26 dwords make 104
    // bytes, the size a limit of 0x67 describes.
    t[8] = 0x3000, t[9] = 0x2, t[10] = 0x1111, t[14] = 0x7000;
    // Slots 18 to 23 are ES, CS, SS, DS, FS and GS; slot 19 is CS and takes the code selector, the
    // rest the data one.
    for (int i = 18; i < 24; ++i) t[i] = i == 19 ? 0x08 : 0x10;
    std::memcpy(m.bytes(new_tss, sizeof t).data(), t, sizeof t);
    // The old task's values differ from the new image's, so a saved register cannot be mistaken
    // for a loaded one.
    cpu.set(reg::eax, 0xAAAA), cpu.set(reg::esp, 0x6000), cpu.set(reg::eflags, 0x202), cpu.set(reg::cs, 0x08), cpu.set(reg::ss, 0x10);
  }
  task_switch_result go(std::optional<uint32_t> error = std::nullopt) {
    task_processor p{{old_tss, 0x67, 0x18, 0xB},
                     [&](uint16_t s, uint32_t b, uint32_t l, uint32_t f) { tr.emplace(s, b, l, f); },
                     [&](uint16_t cs, uint16_t ss, uint32_t esp) { entered.emplace(cs, ss, esp); }};
    // 0x20 selects the incoming task, and 0x4002 is the EIP that must end up in the old task's
    // TSS.
    return switch_task(cpu, linear, gdt_base, gdt_limit, 0x20, 0x4002, error, p);
  }
};

TEST(task_switch, the_tss_descriptor_is_checked_before_anything_changes) {
  struct row {
    const char* what;
    uint64_t descriptor;
    uint16_t ldt = 0;
    std::optional<uint8_t> vector; // the fault, with the selector 0x20 as its error code
    const char* not_modelled = "";
  } rows[] = {
      {"busy", tss_descriptor(new_tss, 0xB, 0x67), 0, exceptions::vec_general_protection},
      {"a data segment", 0x00CF92000000FFFF, 0, exceptions::vec_general_protection},
      {"not present", tss_descriptor(new_tss, 0x9, 0x67) & ~(uint64_t(1) << 47), 0, exceptions::vec_segment_not_present},
      {"one byte too short", tss_descriptor(new_tss, 0x9, 0x66), 0, exceptions::vec_invalid_tss},
      {"a 16-bit TSS", tss_descriptor(new_tss, 0x1, 0x2B), 0, {}, "a switch to a 16-bit TSS"},
      {"a task with an LDT", tss_descriptor(new_tss, 0x9, 0x67), 0x28, {}, "a task with an LDT"},
  };
  for (const row& r : rows) {
    fixture f(r.descriptor);
    // Written after the fixture has laid down the new TSS, which would otherwise overwrite it; the
    // LDT selector sits at byte 96.
    std::memcpy(f.m.bytes(new_tss + 96, 2).data(), &r.ldt, 2);
    task_switch_result t = f.go();
    EXPECT_EQ(t.not_modelled, r.not_modelled) << r.what;
    // Must stop the test on a mismatch, since the fault is dereferenced below.
    ASSERT_EQ(t.fault.has_value(), r.vector.has_value()) << r.what;
    if (r.vector) {
      EXPECT_EQ(t.fault->vector, *r.vector) << r.what;
      EXPECT_EQ(t.fault->error_code, 0x20u) << r.what;
    }
    EXPECT_FALSE(f.tr) << r.what;
    EXPECT_EQ(f.cpu.get(reg::eax), 0xAAAAu) << r.what << ": nothing changed";
    // The fixture leaves the old TSS unwritten, so a save would show here as 0x4002.
    EXPECT_EQ(f.m.read32(old_tss + 32), 0u) << r.what << ": nothing saved";
  }
}

TEST(task_switch, the_old_task_is_saved_and_the_new_one_nested_under_it) {
  fixture f(tss_descriptor(new_tss, 0x9, 0x67));
  task_switch_result t = f.go(0x48);
  ASSERT_FALSE(t.fault);
  ASSERT_EQ(t.not_modelled, "");
  EXPECT_EQ(f.m.read32(old_tss + 32), 0x4002u) << "EIP saved";
  EXPECT_EQ(f.m.read32(old_tss + 36), 0x202u) << "EFLAGS saved";
  EXPECT_EQ(f.m.read32(old_tss + 40), 0xAAAAu) << "EAX saved";
  EXPECT_EQ(f.m.read32(old_tss + 56), 0x6000u) << "ESP saved";
  EXPECT_EQ(f.m.read32(old_tss + 76) & 0xFFFF, 0x08u) << "CS saved";
  EXPECT_EQ(f.m.read32(new_tss) & 0xFFFF, 0x18u) << "the back link";
  // The type is bits 8 to 11 of the descriptor's upper dword. It was made as 0x9, available, and
  // setting the busy bit turns it into 0xB.
  EXPECT_EQ((f.m.read32(gdt_base + 0x20 + 4) >> 8) & 0xF, 0xBu) << "the new TSS busy";
  // A nested switch leaves the outgoing task busy, because the new task will return to it through
  // the back link.
  EXPECT_EQ((f.m.read32(gdt_base + 0x18 + 4) >> 8) & 0xF, 0xBu) << "the old one still busy";
  ASSERT_TRUE(f.tr);
  EXPECT_EQ(std::get<0>(*f.tr), 0x20);
  EXPECT_EQ(std::get<1>(*f.tr), new_tss);
  EXPECT_EQ(f.cpu.get(reg::eflags), 0x2u | (1u << 14)) << "NT set";
  EXPECT_EQ(f.cpu.get(reg::cr0) & 8, 8u) << "CR0.TS set";
  EXPECT_EQ(f.cpu.get(reg::eax), 0x1111u);
  EXPECT_EQ(f.cpu.get(reg::eip), 0x3000u);
  // The stack pointer reported on entry is still 0x7000; the push of the error code then takes it
  // down by 4 to 0x6FFC.
  EXPECT_EQ(*f.entered, std::make_tuple(uint16_t{0x08}, uint16_t{0x10}, uint32_t{0x7000}));
  EXPECT_EQ(f.cpu.get(reg::esp), 0x6FFCu) << "the error code pushed on the new stack";
  EXPECT_EQ(f.m.read32(0x6FFC), 0x48u);
}

// A data segment the new task may not load: the switch is made, the register left null, and the fault
// (with its selector) is the new task's, before the error code would be pushed.
TEST(task_switch, a_data_segment_the_new_task_cannot_load_faults_in_that_task) {
  struct row {
    const char* what;
    // Serves both as the selector put into the new task's image and as the error code expected
    // from the fault.
    uint16_t ds;
    uint8_t vector;
  } rows[] = {
      {"past the GDT", 0x100, exceptions::vec_invalid_tss},
      {"the TSS itself", 0x18, exceptions::vec_invalid_tss},
      {"not present", 0x28, exceptions::vec_segment_not_present},
  };
  for (const row& r : rows) {
    fixture f(tss_descriptor(new_tss, 0x9, 0x67));
    std::memcpy(f.m.bytes(new_tss + 84, 2).data(), &r.ds, 2);
    // Nonzero beforehand, so the 0 found later shows that the register was cleared and not merely
    // never set.
    f.cpu.set(reg::ds, 0x10);
    task_switch_result t = f.go(0x48);
    ASSERT_TRUE(t.fault) << r.what;
    EXPECT_TRUE(t.in_new_task) << r.what;
    EXPECT_EQ(t.fault->vector, r.vector) << r.what;
    EXPECT_EQ(t.fault->error_code, uint32_t{r.ds}) << r.what;
    EXPECT_EQ(f.cpu.get(reg::ds), 0u) << r.what;
    EXPECT_EQ(f.cpu.get(reg::eip), 0x3000u) << r.what << ": in the new task";
    EXPECT_EQ(f.m.read32(new_tss) & 0xFFFF, 0x18u) << r.what << ": nested under the old one";
    EXPECT_EQ(f.m.read32(0x6FFC), 0u) << r.what << ": no error code pushed";
  }
}

} // namespace

// The real image booted from the machine's multiboot loader: the record, start-up, the memory picture,
// argv and envp, the name, CR0.EM, the controllers, the banner and the double-fault screen.
#include <regex>

#include "host.h"

using namespace tovrask;
using e2e::range;

namespace {

// mem_lower 639, mem_upper 64512, no command line, no modules.
TEST(host_mode, default_record_reaches_test_main_as_the_start_up_promises) {
  machine m(e2e::kernel(), e2e::host_config());
  ASSERT_TRUE(m.run_to("test_main"));
  test_main_args a = read_test_main_args(m);
  EXPECT_EQ(a.info, m.loader_data().info_address);
  EXPECT_EQ(a.argc, 1u);
  EXPECT_EQ(a.argv_strings, (std::vector<std::optional<std::string>>{"kernel"}));
  EXPECT_EQ(a.argv, m.symbol("default_argv"));
  EXPECT_EQ(a.envp, a.argv + 4) << "envp shares the null that ends default_argv";
  EXPECT_EQ(m.read32(a.envp), 0u);
  EXPECT_EQ(m.result().kernel_name, "kernel");

  // One free range: the image's end rounded up to 8, up to 16 MiB.
  uint32_t end8 = e2e::up8(m.symbol("kernel_end"));
  EXPECT_EQ(e2e::free_of(m, "region_mid"), (std::vector<range>{{end8, e2e::user_mem_start}}));
  EXPECT_TRUE(e2e::free_of(m, "region_low").empty());
  EXPECT_TRUE(e2e::free_of(m, "region_high").empty());

  EXPECT_EQ(m.read(reg::cr0), 0x15u) << "EM set, PE and ET as the loader left them";
  EXPECT_EQ(m.read(reg::eflags) & 0x200, 0u) << "interrupts stay off";
  EXPECT_EQ(m.read(reg::cs), 0x10u);
  EXPECT_EQ(m.read(reg::ss), 0x18u);

  const std::vector<std::pair<uint16_t, uint8_t>> pic_init = {
      {0x20, 0x11}, {0x21, 0x20}, {0x21, 0x04}, {0x21, 0x01}, {0xA0, 0x11}, {0xA1, 0x28},
      {0xA1, 0x02}, {0xA1, 0x01}, {0x20, 0x20}, {0xA0, 0x20}, {0xA1, 0x00}, {0x21, 0x00}};
  std::vector<std::pair<uint16_t, uint8_t>> writes;
  for (auto& e : m.full_trace())
    if (auto* p = std::get_if<port_event>(&e.detail)) {
      EXPECT_TRUE(p->write) << "no port is read before the test";
      writes.emplace_back(p->port, static_cast<uint8_t>(p->value));
    }
  EXPECT_EQ(writes, pic_init);
  EXPECT_TRUE(m.pic().cascaded());
  EXPECT_EQ(m.pic().vector_of(0), 0x20);
  EXPECT_EQ(m.pic().vector_of(15), 0x2F);
}

TEST(host_mode, default_run_ends_on_the_double_fault_screen_after_the_banner) {
  machine m(e2e::kernel(), e2e::host_config());
  const outcome& o = m.run();
  judgement j = judge(o);
  EXPECT_EQ(j.verdict, verdict::host_end) << j.reason;
  EXPECT_EQ(exit_code_of(j.verdict), 0);
  EXPECT_EQ(o.log, (std::vector<std::string>{"BEGIN TEST: tovrask", "\n***** Double fault!\n"}));
  EXPECT_EQ(o.end.reason, stop_reason::spin);
  EXPECT_EQ(o.end.where.substr(0, 21), "double_fault_handler+");
  // "Double fault! " in 0x0D 142 times, the last 12 cells as they were.
  EXPECT_EQ(o.screen, e2e::painted_screen("Double fault! "));
  EXPECT_EQ(std::vector<uint8_t>(o.screen.end() - 24, o.screen.end()), std::vector<uint8_t>(e2e::blank_screen().end() - 24, e2e::blank_screen().end()));

  // The trap has no gate: #GP (a gate of type 0), #GP again, double fault,
  // whose frame saves the trap's own address and an error code of 0.
  uint32_t trap = m.symbol("test_trigger_fault") + 0xE;
  const idt_event* d = nullptr;
  for (auto& e : o.trace)
    if (auto* x = std::get_if<idt_event>(&e.detail)) d = x;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->vector, 0xDEu);
  EXPECT_TRUE(d->software);
  EXPECT_EQ(d->history, "int 0xde -> #GP -> #GP -> #DF");
  EXPECT_EQ(d->delivered, 8u);
  EXPECT_EQ(d->handler, m.symbol("double_fault_handler"));
  ASSERT_EQ(d->frame.size(), 4u);
  EXPECT_EQ(d->frame[0], 0u);
  EXPECT_EQ(d->frame[1], trap);
  EXPECT_EQ(d->frame[2], 0x10u);
  EXPECT_EQ(d->frame[3] & 0x200, 0u);

  // The handler paints on its own stack with its own data segments.
  uint32_t painting_stack = m.symbol("boot_stack") + 4096 - 2048;
  EXPECT_EQ(m.read(reg::esp), painting_stack - 4) << "fatal_paint's argument is still pushed";
  for (reg r : {reg::ds, reg::es, reg::fs, reg::gs, reg::ss}) EXPECT_EQ(m.read(r), 0x18u);
  EXPECT_EQ(m.read(reg::eflags) & 0x200, 0u);
}

// After the run, in the stopped machine: the kernel's own tables are the
// ones loaded, and the queries answer for host mode.
TEST(host_mode, the_kernel_runs_on_its_own_tables_and_knows_it_is_no_guest) {
  machine m(e2e::kernel(), e2e::host_config());
  m.run();
  EXPECT_EQ(m.call("read_idt_base").value, m.symbol("boot_idt"));
  EXPECT_EQ(m.call("read_gdt_base").value, m.symbol("boot_gdt"));
  EXPECT_EQ(m.call("tss_base").value, m.symbol("boot_tss"));
  EXPECT_EQ(m.call("get_esp0").value, 0u);
  EXPECT_EQ(m.call("hv_is_guest").value, 0u);
  EXPECT_EQ(m.call("phys_frames").value, (64384u + 1024) / 4) << "what mem_upper says: RAM below the firmware's top 128 KiB";
  call_result r = m.call("hv_maxvaddr");
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.panic_message, "hv_maxvaddr() called in host mode");
  EXPECT_EQ(r.end.caller, "panic");
  // ltr marked the TSS descriptor busy (type 0xB); the image had it available (0x9).
  EXPECT_EQ(m.read32(m.symbol("boot_gdt") + 8 + 4) >> 8 & 0xFF, 0x8Bu);
}

TEST(host_mode, ports_reach_the_controllers_port_0x80_and_nothing_elsewhere) {
  machine m(e2e::kernel(), e2e::host_config());
  m.run();
  EXPECT_EQ(m.call("port_in8", {0x21}).value, 0u) << "the master's mask after pic_init";
  m.call("port_out8", {0xA1, 0xFB});
  EXPECT_EQ(m.pic().slave().now().mask, 0xFB);
  EXPECT_EQ(m.call("port_in8", {0xA1}).value, 0xFBu);
  EXPECT_EQ(m.call("port_in8", {0x2F8}).value, 0xFFu) << "no device (COM2): the bus floats";
  EXPECT_EQ(m.call("port_in16", {0x2F8}).value, 0xFFFFu);
  m.call("io_delay");
  EXPECT_EQ(m.post_code().reads(), 2u);
  m.call("pic_ack_irq", {10});
  auto& w = m.pic().writes();
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[w.size() - 2].meaning, "slave OCW2: specific EOI for line 2");
  EXPECT_EQ(w.back().meaning, "master OCW2: specific EOI for line 2");
  const port_event* last = nullptr;
  for (auto& e : m.full_trace())
    if (auto* p = std::get_if<port_event>(&e.detail); p && p->port == 0x2F8) last = p;
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->device, "");
}

struct startup_row {
  const char* name;
  std::optional<uint32_t> flags;
  uint32_t mem_upper;
  verdict expected;
  const char* assertion; // the failed check, for ERROR rows
};

// The two start-up checks: memory fields present, and more than 4096 frames.
TEST(host_mode, start_up_checks_the_record_before_anything_else) {
  const startup_row rows[] = {
      {"15363 KiB: 4096 frames", {}, 15363, verdict::error, "n_phys_frames > (USER_MEM_START/PAGE_SIZE)"},
      {"15364 KiB: 4097 frames", {}, 15364, verdict::host_end, nullptr},
      {"flags 0 with a plausible mem_upper", 0u, 64512, verdict::error, "info->flags & MULTIBOOT_MEMORY"},
      {"flags without bit 0", 0x4Cu, 64512, verdict::error, "info->flags & MULTIBOOT_MEMORY"},
  };
  for (auto& r : rows) {
    multiboot::options l;
    l.flags = r.flags;
    l.mem_upper = r.mem_upper;
    machine m(e2e::kernel(), e2e::host_config(l));
    const outcome& o = m.run();
    judgement j = judge(o);
    EXPECT_EQ(j.verdict, r.expected) << r.name << ": " << j.reason;
    if (!r.assertion) continue;
    const std::regex message("boot/entry\\.cpp:[0-9]+: failed assertion `" + std::regex_replace(r.assertion, std::regex(R"([()&/|])"), R"(\$&)") + "'");
    ASSERT_EQ(o.log.size(), 2u) << r.name;
    EXPECT_TRUE(std::regex_match(o.log[0], message)) << r.name << ": " << o.log[0];
    EXPECT_EQ(o.log[1], o.log[0]) << r.name;
    EXPECT_FALSE(o.test_main) << r.name;
    EXPECT_FALSE(o.name_announced) << r.name;
    EXPECT_EQ(o.end.caller, "panic") << r.name;
    EXPECT_EQ(o.screen, e2e::blank_screen()) << r.name << ": a panic paints nothing";
    EXPECT_TRUE(m.pic().writes().empty()) << r.name;
  }
}

} // namespace

// Host mode in the machine, on a probe guest with gates of its own: frames, flags and iret, a fault after a
// fault, ports of every width, the loader's hand-over and the loader's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "host/host_layout.h"
#include "run/machine.h"
#include "judge/verdict.h"
#include "run/write_observer.h"
#include "support/loaded_image.h"

using namespace tovrask;

namespace {

const program& host_probe() { return tovrask::loaded_image(HOST_PROBE_ELF); }

machine_config host() {
  machine_config c;
  c.mode = boot_mode::host;
  c.budget = 100'000;
  return c;
}

std::vector<const idt_event*> deliveries(const outcome& o) {
  std::vector<const idt_event*> v;
  for (auto& e : o.trace)
    if (auto* d = std::get_if<idt_event>(&e.detail)) v.push_back(d);
  return v;
}

struct delivery_row {
  uint32_t vector;
  bool software;
  const char* saved; // the EIP in the frame
  bool error_code;
};

TEST(host_machine, each_event_reaches_its_own_gate_and_returns_with_iret) {
  machine m(host_probe(), host());
  const outcome& o = m.run();
  ASSERT_EQ(o.end.reason, stop_reason::spin) << o.end.detail;
  EXPECT_EQ(o.end.where, "done");
  EXPECT_EQ(o.log, std::vector<std::string>{"done"});

  auto sym = [&](const char* s) { return m.symbol(s); };
  // Software interrupts save the address after their two bytes; faults
  // their own instruction. #GP pushes an error code: the selector past the
  // GDT's limit, as the engine raised it.
  const delivery_row rows[] = {
      {0x80, true, "s_int81", false}, {0x81, true, nullptr, false}, {6, false, "s_ud2", false},
      {13, false, "s_gp1", true},     {13, false, "s_gp2", true},   {0, false, "s_divide", false},
  };
  auto d = deliveries(o);
  ASSERT_EQ(d.size(), std::size(rows));
  for (size_t n = 0; n < d.size(); ++n) {
    const delivery_row& r = rows[n];
    EXPECT_EQ(d[n]->vector, r.vector) << n;
    EXPECT_EQ(d[n]->delivered, r.vector) << n << ": " << d[n]->history << " (the second #GP is no double fault)";
    EXPECT_EQ(d[n]->software, r.software) << n;
    ASSERT_EQ(d[n]->frame.size(), r.error_code ? 4u : 3u) << n;
    size_t eip = r.error_code ? 1 : 0;
    if (r.error_code) {
      EXPECT_EQ(d[n]->frame[0], 0x50u) << n;
    }
    uint32_t expected = r.saved ? sym(r.saved) : sym("s_int81") + 2;
    EXPECT_EQ(d[n]->frame[eip], expected) << n;
    EXPECT_EQ(d[n]->frame[eip + 1], 0x08u) << n;
  }
  EXPECT_EQ(m.read32(sym("gp_count")), 2u);
  // A trap gate leaves IF as it was (set by sti), an interrupt gate clears
  // it, iret brings it back.
  EXPECT_EQ(m.read32(sym("flags_in_trap")) & 0x200, 0x200u);
  EXPECT_EQ(m.read32(sym("flags_in_interrupt")) & 0x200, 0u);
  EXPECT_EQ(m.read32(sym("flags_after_iret")) & 0x200, 0x200u);
  EXPECT_EQ(m.read32(sym("info_seen")), m.loader_data().info_address) << "EBX at the entry";
}

TEST(host_machine, ports_of_every_width_are_traced_and_unclaimed_ones_float) {
  machine m(host_probe(), host());
  const outcome& o = m.run();
  std::vector<port_event> ports;
  for (auto& e : o.trace)
    if (auto* p = std::get_if<port_event>(&e.detail)) ports.push_back(*p);
  ASSERT_EQ(ports.size(), 5u);
  EXPECT_EQ(ports[0].port, 0xE0);
  EXPECT_EQ(ports[0].size, 2u);
  EXPECT_TRUE(ports[0].write);
  EXPECT_EQ(ports[0].value, 0x1234u);
  EXPECT_EQ(ports[0].device, "");
  EXPECT_EQ(ports[1].size, 4u);
  EXPECT_EQ(ports[1].value, 0x89ABCDEFu);
  EXPECT_FALSE(ports[2].write);
  EXPECT_EQ(ports[2].value, 0xFFFFu);
  EXPECT_EQ(ports[3].value, 0xFFFFFFFFu);
  EXPECT_EQ(m.read32(m.symbol("port_read16")) & 0xFFFF, 0xFFFFu);
  EXPECT_EQ(m.read32(m.symbol("port_read32")), 0xFFFFFFFFu);
  EXPECT_EQ(ports[4].device, "POST code");
  EXPECT_EQ(o.devices->post_codes.kept(), std::vector<uint8_t>{0x55});
  EXPECT_TRUE(o.devices->pic_writes.empty());
}

// rep movsb and rep movsd as the processor does them, whether the machine
// copies in one step or leaves a case (DF set, overlap) to the engine; a
// copy over code that already ran makes the new code run.
TEST(host_machine, string_ops_give_the_processors_result) {
  machine m(host_probe(), host());
  ASSERT_EQ(m.run().end.where, "done");
  std::vector<uint8_t> pattern(100);
  for (int n = 0; n < 100; ++n) pattern[n] = static_cast<uint8_t>(n * 7 + 3);
  auto bytes_at = [&](const char* s, uint32_t n) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(m.read32(m.symbol(s) + i));
    return v;
  };
  EXPECT_EQ(bytes_at("copy_bytes", 100), pattern);
  EXPECT_EQ(bytes_at("copy_dwords", 100), pattern);
  EXPECT_EQ(bytes_at("copy_backward", 100), pattern);
  EXPECT_EQ(m.read32(m.symbol("edi_after_copy")), m.symbol("copy_bytes") + 100);
  EXPECT_EQ(bytes_at("smear", 16), std::vector<uint8_t>(16, 'X')) << "an overlapping copy repeats its first byte";
  EXPECT_EQ(m.read32(m.symbol("patchable_before")), 1u);
  EXPECT_EQ(m.read32(m.symbol("patchable_after")), 2u) << "the code copied in runs, not its old translation";
}

// The machine's state at the first instruction, as the Multiboot
// specification gives it: the magic, the record, flat segments, IF clear.
TEST(host_machine, the_kernel_is_entered_as_a_multiboot_loader_enters_it) {
  machine m(host_probe(), host());
  ASSERT_TRUE(m.run_to("kernel_entry"));
  EXPECT_EQ(m.read(reg::eax), 0x2BADB002u);
  EXPECT_EQ(m.read(reg::ebx), m.loader_data().info_address);
  EXPECT_EQ(m.read(reg::cs), host_layout::loader_cs);
  for (reg r : {reg::ds, reg::es, reg::fs, reg::gs, reg::ss}) EXPECT_EQ(m.read(r), host_layout::loader_ds);
  EXPECT_EQ(m.read(reg::eflags), 0x2u);
  EXPECT_EQ(m.read(reg::cr0), 0x11u);
  EXPECT_EQ(m.loader_data().info_address, 0x9500u) << "where QEMU's loader puts it";
  EXPECT_EQ(m.read32(m.loader_data().info_address), 0x24Bu)
      << "flags: memory, boot device, modules (none), memory map, boot loader name: QEMU's, less the command line this run has none of";
  EXPECT_EQ(m.read32(m.loader_data().info_address + 12), 0x8000FFFFu) << "boot_device as QEMU's loader gives it";
  EXPECT_EQ(m.read32(m.loader_data().info_address + 4), 639u);
  EXPECT_EQ(m.read32(m.loader_data().info_address + 8), 64384u) << "64 MiB less the firmware's top 128 KiB, as on QEMU";
  EXPECT_EQ(m.read32(0xB8000), 0x07200720u) << "a blank text screen";
  EXPECT_EQ(m.result().instructions, 0u) << "the loader's own code does not count";
}

// Two runs on one engine, the second patched where the first ran: the
// engine must not run the code it translated for the first.
TEST(host_machine, a_patch_takes_effect_on_a_kept_engine) {
  { machine m(host_probe(), host()); ASSERT_EQ(m.run().end.where, "done"); }
  machine_config c = host();
  c.patches.push_back(parse_patch("s_int80=cd81", host_probe().image.symbols()));
  machine m(host_probe(), c);
  auto d = deliveries(m.run());
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d[0]->vector, 0x81u);
  machine again(host_probe(), host());
  EXPECT_EQ(deliveries(again.run())[0]->vector, 0x80u) << "and the patch goes with its run";
}

// A machine refused while it set up (here a patch past memory, after one
// already written) gives its engine back: the next run on it is as if the
// refused one had never been.
TEST(host_machine, a_refused_machine_leaves_its_engine_as_the_last_run_left_it) {
  { machine m(host_probe(), host()); ASSERT_EQ(m.run().end.where, "done"); }
  machine_config c = host();
  c.patches.push_back(parse_patch("s_int80=cd81", host_probe().image.symbols()));
  c.patches.push_back(parse_patch("0x7ffffff=0000", host_probe().image.symbols()));
  EXPECT_THROW(machine(host_probe(), c), std::invalid_argument);
  machine m(host_probe(), host());
  auto d = deliveries(m.run());
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d[0]->vector, 0x80u) << "the refused patch is not in memory";
  EXPECT_EQ(m.result().end.where, "done");
}

struct store_log final : write_observer {
  std::vector<std::pair<uint32_t, uint32_t>> stores; // address, size
  void written(uint32_t address, uint32_t size, uint32_t) override { stores.emplace_back(address, size); }
};

// The watch on stores stays with the engine; each run tells its own observer,
// the same stores for the same run, and a run that watches nothing tells
// nobody.
TEST(host_machine, each_run_on_a_kept_engine_reports_its_stores_to_its_own_observer) {
  store_log first, second, idle;
  {
    machine m(host_probe(), host());
    m.watch_writes(&first);
    ASSERT_EQ(m.run().end.where, "done");
  }
  ASSERT_FALSE(first.stores.empty());
  {
    machine m(host_probe(), host());
    m.watch_writes(&second);
    ASSERT_EQ(m.run().end.where, "done");
  }
  EXPECT_EQ(second.stores, first.stores) << "the first observer hears nothing of the second run";
  size_t heard = first.stores.size() + second.stores.size();
  {
    machine m(host_probe(), host());
    m.watch_writes(&idle);
    m.watch_writes(nullptr);
    ASSERT_EQ(m.run().end.where, "done");
  }
  EXPECT_TRUE(idle.stores.empty());
  EXPECT_EQ(first.stores.size() + second.stores.size(), heard) << "earlier observers hear nothing of a later run";
}

std::string image_with(const std::string& from, size_t offset, uint32_t word) {
  std::ifstream in(from, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), {});
  size_t at = b.find(std::string("\x02\xb0\xad\x1b", 4));
  std::memcpy(b.data() + at + offset, &word, 4);
  return b;
}

TEST(host_machine, the_loader_refuses_what_a_multiboot_loader_refuses) {
  struct row {
    const char* name;
    size_t offset;
    uint32_t word;
    const char* message;
  } rows[] = {
      {"no magic", 0, 0x12345678, "not a multiboot image: no header in the first 8192 bytes of the file"},
      {"bad checksum", 8, 0, "checksum"},
      // The kludge's address fields are then the probe's first instructions.
      {"a.out kludge with addresses that do not fit the file", 4, 0x10000, "the multiboot header's load_addr"},
  };
  for (auto& r : rows) {
    std::string bytes = image_with(HOST_PROBE_ELF, r.offset, r.word);
    if (r.offset == 4) {
      // keep the checksum right, so that only the flag is wrong
      uint32_t sum = 0u - 0x1BADB002u - r.word;
      size_t at = bytes.find(std::string("\x02\xb0\xad\x1b", 4));
      std::memcpy(bytes.data() + at + 8, &sum, 4);
    }
    try {
      program p = program::from(elf_image::parse(std::vector<uint8_t>(bytes.begin(), bytes.end())));
      machine m(p, host());
      ADD_FAILURE() << r.name << ": accepted";
    } catch (const image_error& e) {
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << r.name << ": " << e.what();
    }
  }
}

// A header asking for a video mode boots as under QEMU's loader: in the text mode, no video information in the
// record, and the trace says so at the entry.
TEST(host_machine, a_video_mode_asked_for_boots_in_the_text_mode_as_qemu_boots_it) {
  std::string bytes = image_with(HOST_PROBE_ELF, 4, 0x4);
  uint32_t sum = 0u - 0x1BADB002u - 0x4u;
  std::memcpy(bytes.data() + bytes.find(std::string("\x02\xb0\xad\x1b", 4)) + 8, &sum, 4);
  program p = program::from(elf_image::parse(std::vector<uint8_t>(bytes.begin(), bytes.end())));
  machine m(p, host());
  const outcome& o = m.run();
  ASSERT_FALSE(o.trace.empty());
  auto* l = std::get_if<loader_event>(&o.trace.front().detail);
  ASSERT_NE(l, nullptr);
  EXPECT_NE(l->what.find("text mode"), std::string::npos) << l->what;
  EXPECT_EQ(o.trace.front().eip, p.image.physical_entry());
  EXPECT_EQ(m.read32(m.loader_data().info_address) & (3u << 11), 0u) << "no VBE or framebuffer fields";
}

TEST(host_machine, loader_data_outside_ram_is_refused) {
  struct row {
    const char* name;
    uint32_t address;
  } rows[] = {{"in VGA memory", 0xB8000}, {"in ROM", 0xF0000}, {"beyond the top", 0x4000000}};
  for (auto& r : rows) {
    machine_config c = host();
    c.loader.cmdline = "x";
    c.loader.cmdline_address = r.address;
    EXPECT_THROW(machine(host_probe(), c), multiboot::loader_error) << r.name;
  }
}

} // namespace

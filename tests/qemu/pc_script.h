// The script kernel's steps and one script run on the machine and on QEMU, for the tests that hold the PC's
// devices against QEMU's register by register (tests/machine/guests/pc_script.S plays them).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "qemu_pc.h"
#include "run/machine.h"
#include "support/loaded_image.h"
#include "temp_dir.h"

namespace tovrask::pc_script {

// The script kernel's steps (tests/machine/guests/pc_script.S).
enum op : uint32_t { end, outb, inb, outw, inw, outl, inl, spin, read32, write32, sti, cli, inb_unreported, rdmsr, wrmsr, cpuid };

struct script {
  std::vector<uint32_t> words;
  void step(op o, uint32_t a = 0, uint32_t b = 0) { words.insert(words.end(), {o, a, b}); }
  void cmos_write(uint8_t r, uint8_t v) { step(outb, 0x70, r), step(outb, 0x71, v); }
  void cmos_read(uint8_t r) { step(outb, 0x70, r), step(inb, 0x71); }
  // Machine clocks and QEMU's (one instruction a 1.024 us with -icount shift=10) run at nearly the same rate:
  // a spin of this many instructions is `seconds` on both, within a fifth.
  void wait(double seconds) { step(spin, 0, uint32_t(seconds * 1.1e6)); }
};

// The script's run on the machine, as a PC with QEMU's processor and `mib` MiB of RAM.
inline outcome on_machine(const script& s, unsigned mib = 64) {
  machine_config c;
  c.mode = boot_mode::host;
  c.cpu = cpu_model::qemu32; // QEMU's own
  c.size_host_pc(mib << 20);
  std::vector<uint8_t> body(s.words.size() * 4);
  std::memcpy(body.data(), s.words.data(), body.size());
  c.loader.modules.push_back(multiboot::module{body, std::nullopt, std::nullopt, std::nullopt});
  machine m(loaded_image(PC_KERNEL_DIR "/pc_script.elf"), c);
  outcome o = m.run();
  EXPECT_EQ(o.end.reason, stop_reason::debug_exit) << o.end.detail;
  return o;
}

// Both runs' reports, the machine's first.
inline std::pair<std::string, std::string> on_both(const script& s, unsigned mib = 64) {
  qemu::temp_dir dir;
  const std::string module = (dir / "script").string();
  std::ofstream(module, std::ios::binary).write(reinterpret_cast<const char*>(s.words.data()), std::streamsize(s.words.size() * 4));
  // QEMU's clock from the machine's fixed date, in instruction-counted time.
  auto q = qemu_pc::on_qemu(PC_KERNEL_DIR "/pc_script.elf", {"-m", std::to_string(mib), "-initrd", module, "-rtc",
                                                             "base=2000-01-01T00:00:00,clock=vm", "-icount", "shift=10,sleep=off"});
  const outcome o = on_machine(s, mib);
  EXPECT_EQ(q.status, 1) << "QEMU's run did not end through the debug-exit port";
  return {o.serial, q.serial};
}

// A report with each value's bits outside `mask` cleared (one hexadecimal value a line, as the kernel prints them).
inline std::string masked(const std::string& report, uint32_t mask) {
  std::string out;
  for (size_t at = 0; at < report.size();) {
    size_t end = report.find('\n', at);
    if (end == std::string::npos) end = report.size();
    const std::string line = report.substr(at, end - at);
    if (line.size() == 8 && line.find_first_not_of("0123456789abcdef") == std::string::npos) {
      char text[16];
      std::snprintf(text, sizeof text, "%08x", uint32_t(std::stoul(line, nullptr, 16)) & mask);
      out += text;
    } else {
      out += line; // an interrupt's or the end's line
    }
    out += '\n';
    at = end + 1;
  }
  return out;
}

} // namespace tovrask::pc_script

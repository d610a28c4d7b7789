// The real kernel image under QEMU: its default host-mode run through
// QEMU's multiboot loader and through GRUB, and its command line.
#include <gtest/gtest.h>

#include <png.h>

#include <filesystem>
#include <map>

#include "core/elf_image.h"
#include "qemu_end.h"
#include "qemu_run.h"
#include "site_finder.h"
#include "trace_view.h"

using namespace tovrask::qemu;

namespace {

const std::string banner = "BEGIN TEST: tovrask";
const std::string double_fault_text = "\n***** Double fault!\n";

run_options kernel_run() {
  run_options o;
  o.kernel = TOVRASK_IMAGE;
  o.timeout_seconds = 10;
  return o;
}

std::string symbol_of(const tovrask::elf_image& image, uint32_t address) {
  std::string name = image.symbols().nearest(address);
  return name.substr(0, name.find('+'));
}

// "Double fault! " in light magenta 142 times from the first cell; the last
// 12 cells as they were when the kernel started.
void expect_double_fault_screen(const tovrask::outcome& out) {
  ASSERT_EQ(out.screen.size(), vga_text_bytes);
  ASSERT_EQ(out.qemu->screen_at_entry.size(), vga_text_bytes);
  const std::string text = "Double fault! ";
  std::string painted;
  for (int copy = 0; copy < 142; ++copy)
    for (char c : text) painted += {c, '\x0d'};
  ASSERT_EQ(painted.size(), 3976u);
  EXPECT_EQ(std::string(out.screen.begin(), out.screen.begin() + 3976), painted);
  EXPECT_EQ(std::vector<uint8_t>(out.screen.begin() + 3976, out.screen.end()),
            std::vector<uint8_t>(out.qemu->screen_at_entry.begin() + 3976, out.qemu->screen_at_entry.end()));
  // The loader's screen had something else there, or the check above would be empty.
  EXPECT_NE(std::string(out.qemu->screen_at_entry.begin(), out.qemu->screen_at_entry.begin() + 3976), painted);
}

// QEMU's own rendering of the screen: a PNG of the 720 x 400 text mode,
// only light magenta on black once the double-fault screen is painted
// (the loader's screen before it had grey text).
void expect_png_screendump(const tovrask::outcome& out) {
  const auto& png = out.qemu->screendump_png;
  ASSERT_GE(png.size(), 24u) << out.qemu->end_detail;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
  image.format = PNG_FORMAT_RGB;
  EXPECT_EQ(image.width, 720u);
  EXPECT_EQ(image.height, 400u);
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
  std::map<uint32_t, size_t> colours;
  for (size_t i = 0; i + 2 < pixels.size(); i += 3)
    ++colours[uint32_t{pixels[i]} << 16 | uint32_t{pixels[i + 1]} << 8 | pixels[i + 2]];
  ASSERT_EQ(colours.size(), 2u);
  EXPECT_TRUE(colours.count(0x000000));
  auto magenta = std::prev(colours.end())->first;
  EXPECT_GE(magenta >> 16, 0xF0u) << std::hex << magenta;  // red and blue high, green low
  EXPECT_LE((magenta >> 8) & 0xFF, 0x60u) << std::hex << magenta;
  EXPECT_GE(magenta & 0xFF, 0xF0u) << std::hex << magenta;
}

void expect_default_run(const tovrask::outcome& out, const tovrask::elf_image& image) {
  ASSERT_EQ(out.end.reason, tovrask::stop_reason::spin) << out.qemu->output;
  EXPECT_EQ(symbol_of(image, out.end.eip), "double_fault_handler") << out.end.where;
  EXPECT_FALSE(out.end.caller);  // the spin is inside the handler, not a function of its own
  EXPECT_EQ(out.log, (std::vector<std::string>{banner, double_fault_text}));
  auto ops = sim_calls(out);
  ASSERT_EQ(ops.size(), 3u) << out.qemu->output;
  EXPECT_EQ(ops[0].call.code, sim_code(8));
  EXPECT_EQ(ops[1].call.code, sim_code(2));
  EXPECT_EQ(symbol_of(image, ops[1].eip), "sim_call");
  EXPECT_EQ(ops[2].call.code, sim_code(2));
  EXPECT_EQ(symbol_of(image, ops[2].eip), "double_fault_handler");
  // In their order: the name, test_main's entry, the banner, the double
  // fault's delivery at the faulting store, its text.
  EXPECT_EQ(kinds_of(out), (std::vector<std::string>{"op 8", "test_main entered", "op 2", "double fault", "op 2"}));
  expect_double_fault_screen(out);
  expect_png_screendump(out);
  ASSERT_TRUE(out.test_main);
  EXPECT_EQ(out.test_main->info, out.qemu->entry.ebx);
  EXPECT_FALSE(out.test_result);  // the double fault came first
  EXPECT_FALSE(out.panic_message);
}

}  // namespace

TEST(QemuKernel, TheKernelCallsTheSimulatorFromTwoPlacesOnly) {
  auto image = tovrask::elf_image::read_file(TOVRASK_IMAGE);
  auto sites = find_code_sites(image);
  std::vector<std::string> magic, spin;
  for (uint32_t a : sites.magic) magic.push_back(symbol_of(image, a));
  for (uint32_t a : sites.spin) spin.push_back(symbol_of(image, a));
  EXPECT_EQ(magic, (std::vector<std::string>{"double_fault_handler", "sim_call"}));
  for (std::string name : {"double_fault_handler", "kernel_entry", "spin_forever"})
    EXPECT_NE(std::find(spin.begin(), spin.end(), name), spin.end()) << name;
}

TEST(QemuKernel, DefaultHostRunUnderQemusLoaderEndsOnTheDoubleFaultScreen) {
  auto o = kernel_run();
  auto out = run_qemu(o);
  auto image = tovrask::elf_image::read_file(o.kernel);
  expect_default_run(out, image);
  // QEMU's loader starts the command line with the kernel's path as typed.
  EXPECT_EQ(sim_calls(out)[0].call.text, o.kernel);
  EXPECT_EQ(out.kernel_name, o.kernel);
  EXPECT_EQ(out.test_main->argv_strings, (std::vector<std::optional<std::string>>{o.kernel}));
  EXPECT_EQ(out.qemu->entry.cs, 0x08u);
  EXPECT_EQ(out.qemu->entry.mem_upper, 64384u);
}

TEST(QemuKernel, DefaultHostRunThroughGrubEndsOnTheDoubleFaultScreen) {
  ASSERT_TRUE(std::filesystem::exists(TOVRASK_ISO)) << "build the iso target";
  auto o = kernel_run();
  o.loader = loader_kind::grub;
  o.iso = TOVRASK_ISO;
  auto out = run_qemu(o);
  auto image = tovrask::elf_image::read_file(o.kernel);
  expect_default_run(out, image);
  EXPECT_EQ(out.qemu->entry.cs, 0x10u);  // GRUB's GDT
  EXPECT_EQ(out.qemu->entry.ds, 0x18u);
  // GRUB passes only the arguments, here none: no name for the simulator.
  EXPECT_EQ(out.qemu->entry.cmdline.value_or("<none>"), "");
  EXPECT_EQ(sim_calls(out)[0].call.ecx, 0u);
  EXPECT_FALSE(sim_calls(out)[0].call.text);
  EXPECT_TRUE(out.name_announced);
  EXPECT_FALSE(out.kernel_name);
  EXPECT_EQ(out.test_main->argc, 0u);
  EXPECT_TRUE(out.test_main->argv_strings.empty());
}

TEST(QemuKernel, CommandLineReachesTheKernel) {
  // The path as typed: relative to the working directory, as a user would.
  std::string relative = std::filesystem::relative(TOVRASK_IMAGE).string();
  struct row {
    loader_kind loader;
    std::string kernel, append;
    std::string want_cmdline, want_name;
    std::vector<std::optional<std::string>> want_argv;
  };
  const row rows[] = {
      {loader_kind::kernel, relative, "-v one=1 two", relative + " -v one=1 two", relative, {relative, "-v", "two"}},
      {loader_kind::kernel, TOVRASK_IMAGE, "", std::string(TOVRASK_IMAGE) + " ", TOVRASK_IMAGE, {TOVRASK_IMAGE}},
      {loader_kind::grub, TOVRASK_IMAGE, "first=x second third", "first=x second third", "second",
       {"second", "third"}},
  };
  for (const auto& r : rows) {
    auto o = kernel_run();
    o.loader = r.loader;
    o.kernel = r.kernel;
    o.has_append = true;
    o.append = r.append;
    auto out = run_qemu(o);
    ASSERT_EQ(out.end.reason, tovrask::stop_reason::spin) << out.qemu->output;
    EXPECT_EQ(out.qemu->entry.cmdline, r.want_cmdline);
    auto ops = sim_calls(out);
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[0].call.code, sim_code(8));
    EXPECT_EQ(ops[0].call.text, r.want_name) << r.append;
    ASSERT_TRUE(out.test_main);
    EXPECT_EQ(out.test_main->argv_strings, r.want_argv) << r.append;
    EXPECT_EQ(out.test_main->argc, r.want_argv.size()) << r.append;
    EXPECT_EQ(out.log.front(), banner);
  }
}

TEST(QemuKernel, TooLittleMemoryPanicsIntoSpinForever) {
  // 16 MiB of RAM leaves fewer than 4097 frames: host_startup's check fails.
  auto o = kernel_run();
  o.memory_mib = 16;
  auto out = run_qemu(o);
  auto image = tovrask::elf_image::read_file(o.kernel);
  ASSERT_EQ(out.end.reason, tovrask::stop_reason::spin) << out.qemu->output;
  EXPECT_EQ(out.end.where, "spin_forever");
  ASSERT_TRUE(out.end.caller);
  EXPECT_EQ(out.end.caller, "panic");
  EXPECT_EQ(out.end.detail, "spin at spin_forever, called from panic");
  // panic sends its message directly, then as the console's line.
  ASSERT_EQ(out.log.size(), 2u) << out.qemu->output;
  EXPECT_NE(out.log[0].find(": failed assertion `n_phys_frames > (USER_MEM_START/PAGE_SIZE)'"), std::string::npos)
      << out.log[0];
  EXPECT_EQ(out.log[1], out.log[0]);
  EXPECT_EQ(out.panic_message, out.log[0]);
  EXPECT_FALSE(out.test_main);
  EXPECT_FALSE(out.name_announced);
}

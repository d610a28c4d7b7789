// The tovrask tool in host mode: the log, the screen and the verdict; JSON, TAP and the PNG; the record's
// options; and every setting that does not fit the mode or the backend refused with one line.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e.h"

namespace {

using e2e::run_tool;

// Builds the plain-text picture of a screen painted with one repeated text: whole copies while
// they end short of cell 2000, blanks for the rest, then 25 rows of 80 with a newline after each.
// "Double fault! " is 14 characters, so 142 copies fill 1988 cells and 12 blanks follow. The text
// must not be empty, or the loop that adds copies would not end.
std::string screen_rows(const std::string& text) {
  std::string painted, out;
  while (painted.size() + text.size() < 2000) painted += text;
  painted.resize(2000, ' ');
  for (int r = 0; r < 25; ++r) out += painted.substr(80 * r, 80) + "\n";
  return out;
}

TEST(host_tool, run_prints_the_log_the_screen_and_the_verdict) {
  // The log entries are "BEGIN TEST: tovrask" and "\n***** Double fault!\n", and a newline follows
  // each in the output. That is why the expected text has a blank line before and after the
  // double-fault message.
  auto r = run_tool({"run", "--mode", "host", TOVRASK_IMAGE});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string verdict =
      "VERDICT: HOST-END (the double-fault screen after the banner, the expected end of a host run "
      "(int 0xde -> #GP -> #GP -> #DF at test_trigger_fault+0xe))\n";
  // Not a terminal: the screen as plain rows, after the log.
  EXPECT_EQ(r.out, "BEGIN TEST: tovrask\n\n***** Double fault!\n\n" + screen_rows("Double fault! ") + verdict);
  EXPECT_EQ(r.err, "");
  // With no screen the log runs straight into the verdict, so the rows are the sole difference
  // from the first run.
  auto none = run_tool({"run", "--mode", "host", TOVRASK_IMAGE, "--screen", "none"});
  EXPECT_EQ(none.out, "BEGIN TEST: tovrask\n\n***** Double fault!\n\n" + verdict);
  // The output is still captured here, so asking for ansi by name must give colours even without a
  // terminal.
  auto ansi = run_tool({"run", "--mode", "host", TOVRASK_IMAGE, "--screen", "ansi"});
  EXPECT_NE(ansi.out.find("\x1b[95;40mDouble fault! "), std::string::npos) << "light magenta on black";
}

TEST(host_tool, json_has_the_screen_the_devices_and_the_record) {
  auto r = run_tool({"run", "--mode", "host", TOVRASK_IMAGE, "--json", "--cmdline", "/k x=1", "--mem-upper", "15364"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["mode"], "host");
  EXPECT_EQ(j["backend"], "machine");
  EXPECT_EQ(j["verdict"], "HOST-END");
  EXPECT_EQ(j["exit_code"], 0);
  EXPECT_EQ(j["kernel_name"], "/k");
  EXPECT_EQ(j["test_main"]["argc"], 1);
  EXPECT_EQ(j["config"]["mem_upper"], 15364);
  EXPECT_EQ(j["config"]["memory"], (15364 + 1024) * 1024);
  EXPECT_EQ(j["config"]["cmdline"], "/k x=1");
  EXPECT_EQ(j["screen_text"][0], screen_rows("Double fault! ").substr(0, 80));
  EXPECT_EQ(j["screen"].size(), 4000u);
  EXPECT_EQ(j["devices"]["pic_writes"].size(), 12u);
  EXPECT_EQ(j["devices"]["pic_writes"][0]["meaning"], "master ICW1: ICW4 follows, cascade, edge triggered");
  EXPECT_EQ(j["devices"]["pic_master"]["vector_base"], 0x20);
  EXPECT_EQ(j["devices"]["pic_slave"]["vector_base"], 0x28);
  EXPECT_EQ(j["devices"]["pic_cascaded"], true);
  EXPECT_EQ(j["devices"]["cursor"], nlohmann::json::parse(R"({"location": 640, "first_line": 13, "last_line": 14, "off": false})"));
  size_t ports = 0, deliveries = 0;
  for (auto& e : j["trace"]) {
    ports += e["kind"] == "port";
    deliveries += e["kind"] == "idt_delivery";
  }
  EXPECT_EQ(ports, 12u);
  EXPECT_EQ(deliveries, 1u);
}

TEST(host_tool, tap_exit_codes_and_patches) {
  auto tap = run_tool({"run", "--mode", "host", TOVRASK_IMAGE, "--tap"});
  EXPECT_EQ(tap.code, 0);
  // The newline in front matters: without it the search would also match the tail of "not ok 1".
  EXPECT_NE(tap.out.find("\nok 1 - tovrask host run: HOST-END"), std::string::npos) << tap.out;
  // Between the plan and the result only diagnostics: the log, the
  // double-fault text's lines included, each behind "# ".
  std::vector<std::string> lines;
  std::istringstream in(tap.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "TAP version 13");
  EXPECT_EQ(lines[1], "1..1");
  EXPECT_EQ(lines.back().rfind("ok 1 - ", 0), 0u) << lines.back();
  for (size_t n = 2; n + 1 < lines.size(); ++n) EXPECT_EQ(lines[n].rfind("# ", 0), 0u) << n << ": " << lines[n];
  EXPECT_NE(std::find(lines.begin(), lines.end(), "# BEGIN TEST: tovrask"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "# ***** Double fault!"), lines.end()) << tap.out;
  // Each row ends the run in another way. 15363 KiB gives 4096 frames, one too few. cc is int3,
  // which has no usable gate. Offset 0x40 is 8 gates of 8 bytes, so the zeros clear the gate of
  // vector 8, the double fault, and the processor is left with a triple fault. b8ffffffffc3 is mov
  // $-1, %eax; ret.
  struct row {
    std::vector<std::string> args;
    int code;
    const char* verdict;
  } rows[] = {
      {{"--mem-upper", "15363"}, 4, "VERDICT: ERROR"},
      {{"--flags", "0"}, 4, "VERDICT: ERROR"},
      {{"--patch", "test_main=cc"}, 3, "VERDICT: CRASH (the double-fault screen before the test's banner: #BP -> #GP -> #GP -> #DF at test_main)"},
      {{"--patch", "boot_idt+0x40=0000000000000000"}, 3, "VERDICT: CRASH (triple fault"},
      {{"--patch", "test_main=b8ffffffffc3"}, 1, "VERDICT: FAIL (test_main returned -1: the kernel-return screen)"},
  };
  for (auto& r : rows) {
    std::vector<std::string> args = {"run", "--mode", "host", TOVRASK_IMAGE, "--screen", "none"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto out = run_tool(args);
    EXPECT_EQ(out.code, r.code) << r.args[0] << " " << r.args[1] << "\n" << out.out << out.err;
    EXPECT_NE(out.out.find(r.verdict), std::string::npos) << out.out;
  }
}

// The record where a free range begins (after the line's NUL, or placed
// with --record-at) is read before that range's header lands on it.
TEST(host_tool, the_record_where_a_free_range_begins_keeps_its_command_line) {
  const struct {
    std::vector<std::string> args;
    uint32_t info;
  } rows[] = {
      {{"--cmdline", "abcdefg", "--cmdline-at", "0x94F8"}, 0x9500},
      {{"--cmdline", "abcdefg", "--cmdline-at", "0x94F0"}, 0x9500},
      {{"--cmdline", "abcdefg", "--cmdline-at", "0x20000", "--record-at", "0x20008"}, 0x20008},
      {{"--cmdline", "abcdefg", "--record-at", "0x500"}, 0x500},
  };
  for (auto& r : rows) {
    std::vector<std::string> args = {"run", "--mode", "host", TOVRASK_IMAGE, "--json"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto out = run_tool(args);
    ASSERT_EQ(out.code, 0) << out.err;
    auto j = nlohmann::json::parse(out.out);
    EXPECT_EQ(j["kernel_name"], "abcdefg") << args.back();
    EXPECT_EQ(j["test_main"]["argv_strings"], nlohmann::json::array({"abcdefg"})) << args.back();
    EXPECT_EQ(j["test_main"]["info"], r.info) << args.back();
  }
}

TEST(host_tool, a_module_with_its_string_reaches_the_record) {
  std::string file = e2e::tmp().file("module.bin", std::string(300, 'M'));
  // Text after the comma is the module's string; the second module has none. Naming the same file
  // twice must still give two modules.
  auto r = run_tool({"run", "--mode", "host", TOVRASK_IMAGE, "--json", "--module", file + ",mod args", "--module", file});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["config"]["modules"], 2);
  EXPECT_EQ(j["verdict"], "HOST-END");
}

TEST(host_tool, screenshot_writes_the_screen_as_a_png_in_the_console_font) {
  std::string path = e2e::tmp().dir() + "/screen.png";
  auto r = run_tool({"run", "--mode", "host", TOVRASK_IMAGE, "--screenshot", path, "--screen", "none"});
  ASSERT_EQ(r.code, 0) << r.err;
  png_image image{};
  // libpng's simplified API needs this order: version before the read begins, and format after it,
  // because beginning the read fills in the file's own format. The buffer size below depends on
  // the format chosen: 640 x 400 x 3 bytes.
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
  image.format = PNG_FORMAT_RGB;
  EXPECT_EQ(image.width, 640u) << "80 cells of 8 pixels";
  EXPECT_EQ(image.height, 400u) << "25 cells of 16 pixels";
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without gaps, which lets the loop below step through the
  // buffer three bytes at a time.
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
  size_t magenta = 0, black = 0, other = 0;
  for (size_t i = 0; i < pixels.size(); i += 3) {
    uint32_t c = uint32_t{pixels[i]} << 16 | uint32_t{pixels[i + 1]} << 8 | pixels[i + 2];
    (c == 0xFF55FF ? magenta : c == 0 ? black : other)++;
  }
  // Only the two colours of the painted cells may occur, so glyph edges are not smoothed and the
  // 12 unpainted cells at the end add no third colour.
  EXPECT_EQ(other, 0u);
  // The 142 copies hold 12 visible characters each, 1704 glyphs in all, so the bound asks for
  // about six lit pixels per glyph. It shows that text was drawn without fixing the font's exact
  // shapes.
  EXPECT_GT(magenta, 10000u);
  EXPECT_GT(black, magenta);
}

TEST(host_tool, faults_in_host_mode_prints_the_road_of_every_case) {
  auto r = run_tool({"faults", "--mode", "host", TOVRASK_IMAGE});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Eight cases, as the TAP plan and the JSON size below confirm, and one line more.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 9) << r.out;
  EXPECT_NE(r.out.find("\nx87                   CRASH     #NM -> #GP -> #GP -> #DF at test_main\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("UNEXPECTED"), std::string::npos);
  auto tap = run_tool({"faults", "--mode", "host", TOVRASK_IMAGE, "--tap"});
  EXPECT_EQ(tap.code, 0);
  EXPECT_NE(tap.out.find("1..8\n"), std::string::npos);
  // A case counts as ok when it ends as expected, so even a CRASH row is reported as ok.
  EXPECT_EQ(tap.out.find("not ok"), std::string::npos) << tap.out;
  auto json = nlohmann::json::parse(run_tool({"faults", "--mode", "host", TOVRASK_IMAGE, "--json"}).out);
  ASSERT_EQ(json.size(), 8u);
  // This is the case that clears the gate of vector 8, the same patch as in the triple-fault row
  // of the TAP test above.
  EXPECT_EQ(json[6]["case"], "no-double-fault-gate");
  EXPECT_EQ(json[6]["verdict"], "CRASH");
  EXPECT_EQ(json[6]["patch"], "boot_idt+0x40=0000000000000000");
}

TEST(host_tool, settings_that_do_not_fit_the_mode_or_the_backend_are_refused) {
  std::string image = TOVRASK_IMAGE;
  // Rows without --mode run in guest mode, so host settings are refused there. Ranges in the
  // messages exclude their end: "x" with its NUL fills 0xb8000-0xb8002, and the record is 0x58
  // bytes long, so one at 0x9000 reaches 0x9058 and overlaps a line at 0x9050.
  struct row {
    std::vector<std::string> args;
    const char* message;
  } rows[] = {
      {{"--mode", "host", "--frames", "5000"}, "--frames is for guest mode"},
      {{"--mode", "host", "--hv-fault", "eax-clobbered"}, "--hv-fault is for guest mode"},
      {{"--cmdline", "x"}, "--cmdline is for host mode"},
      {{"--screenshot", "x.png"}, "--screenshot is for host mode"},
      {{"--mode", "host", "--module", "/nonexistent/module"}, "module /nonexistent/module: cannot open: No such file or directory"},
      {{"--mode", "host", "--cmdline", "x", "--cmdline-at", "0xB8000"}, "cmdline at 0xb8000-0xb8002 lies outside RAM"},
      {{"--mode", "host", "--cmdline", "x", "--cmdline-at", "0x100100"}, "kernel image overlaps cmdline"},
      {{"--record-at", "0x20000"}, "--record-at is for host mode"},
      {{"--mode", "host", "--record-at", "0xB8000"}, "info at 0xb8000-0xb8058 lies outside RAM"},
      {{"--mode", "host", "--record-at", "0x9000", "--cmdline", "x", "--cmdline-at", "0x9050"}, "info overlaps cmdline"},
      {{"--backend", "qemu", "--mode", "host", "--record-at", "0x20000"}, "--record-at cannot be set on QEMU"},
      {{"--patch", "no_such_symbol=cc"}, "the image has no symbol no_such_symbol"},
      {{"--patch", "test_main=c"}, "an even number of hex digits"},
      {{"--patch", "0x80000000=cc"}, "lies outside memory"},
      {{"--backend", "qemu", "--hypervisor", "/no/such/hv.elf"}, "hypervisor /no/such/hv.elf: cannot open"},
      {{"--backend", "qemu", "--mode", "host", "--hypervisor", "/no/such/hv.elf"}, "--hypervisor is for guest mode"},
      {{"--hypervisor", "/no/such/hv.elf"}, "hypervisor /no/such/hv.elf: cannot open"},
      {{"--mode", "host", "--hypervisor", "/no/such/hv.elf"}, "--hypervisor is for guest mode"},
      {{"--hypervisor", "/bin/true"}, "hypervisor /bin/true: ELF64 image"},
      {{"--backend", "qemu", "--mode", "host", "--mem-upper", "5000"}, "cannot be set on QEMU"},
  };
  for (auto& r : rows) {
    std::vector<std::string> args = {"run", image};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto out = run_tool(args);
    EXPECT_EQ(out.code, 2) << r.message << "\n" << out.out << out.err;
    // Exactly one newline on stderr and nothing on stdout: the refusal must come before any part
    // of a run is printed.
    EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
    EXPECT_NE(out.err.find(r.message), std::string::npos) << out.err;
    EXPECT_EQ(out.out, "") << r.message;
  }
}

} // namespace

// An emulator that cannot be started is said to be so at once, as the tool's own failure (4), not a wait for QEMU.
TEST(host_tool, an_emulator_that_cannot_start_is_named_with_the_reason) {
  std::string plain = e2e::tmp().file("not_a_program", "text\n"); // mode 0644: not executable
  // Three ways a start can fail: a path that does not exist, a bare name that has to be looked up
  // in PATH, and a file that exists without execute permission. The last holds for root as well,
  // since a file with no execute bit at all cannot be executed.
  struct row {
    std::string program, err;
  } rows[] = {
      {"/no/such/qemu", "tovrask: cannot start /no/such/qemu: No such file or directory\n"},
      {"no-such-qemu-in-path", "tovrask: cannot start no-such-qemu-in-path: No such file or directory\n"},
      {plain, "tovrask: cannot start " + plain + ": Permission denied\n"},
  };
  for (auto& r : rows) {
    auto got = run_tool({"run", "--mode", "host", "--backend", "qemu", "--qemu", r.program, TOVRASK_IMAGE});
    EXPECT_EQ(got.code, 4) << r.program;
    // The whole of stderr is compared, so no further message may follow the reason. The code is 4,
    // unlike the 2 of a refused setting, because the options themselves are valid.
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(got.out, "");
  }
}

// `tovrask run --backend qemu` at its edges: which GRUB ISO it boots, the --iso it refuses, and how the end of a
// run is told (the time limit, a run that never reached the kernel, a triple fault, a patched spin, the screenshot, and a run that left none).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct tool_run {
  int code;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

class qemu_tool : public testing::Test {
protected:
  tovrask::qemu::temp_dir dir_;
  fs::path at(const std::string& name) const { return dir_.path() / name; }

  tool_run run(const std::vector<std::string>& args) const {
    std::string cmd = "'" TOVRASK_TOOL "' run --mode host --backend qemu --screen none";
    for (auto& a : args) cmd += " '" + a + "'";
    int status = std::system((cmd + " >'" + at("out").string() + "' 2>'" + at("err").string() + "'").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(at("out")), slurp(at("err"))};
  }
  // The ISO QEMU was given: the path after -cdrom in its command.
  std::string cdrom_of(const tool_run& r) const {
    auto doc = nlohmann::json::parse(r.out);
    auto& cmd = doc["qemu"]["command"];
    for (size_t i = 0; i + 1 < cmd.size(); ++i)
      if (cmd[i] == "-cdrom") return cmd[i + 1];
    return "";
  }
};

// The build's ISO is booted as it is when it holds the image's very bytes and the run asks nothing it lacks.
TEST_F(qemu_tool, grub_boots_the_builds_iso_only_when_it_holds_the_image) {
  fs::create_directories(at("both"));
  fs::create_directories(at("alone"));
  fs::create_directories(at("edited"));
  fs::copy_file(TOVRASK_IMAGE, at("both/tovrask.elf"));
  fs::copy_file(TOVRASK_ISO, at("both/tovrask.iso"));
  fs::copy_file(TOVRASK_IMAGE, at("alone/tovrask.elf"));
  std::string edited = slurp(TOVRASK_IMAGE);
  edited.back() ^= 1; // the last byte lies in no loaded segment: the same run from other bytes
  std::ofstream(at("edited/tovrask.elf"), std::ios::binary) << edited;
  fs::copy_file(TOVRASK_ISO, at("edited/tovrask.iso"));
  struct row {
    const char* name;
    std::vector<std::string> args;
    std::string iso; // "" for one made for the run
  } rows[] = {
      {"the built image", {TOVRASK_IMAGE}, TOVRASK_ISO},
      {"a copy beside a copy of its ISO", {at("both/tovrask.elf").string()}, at("both/tovrask.iso").string()},
      {"a copy with no ISO beside it", {at("alone/tovrask.elf").string()}, ""},
      {"other bytes beside the build's ISO", {at("edited/tovrask.elf").string()}, ""},
      {"a command line the ISO does not pass", {TOVRASK_IMAGE, "--cmdline", "a b"}, ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto args = r.args;
    args.insert(args.end(), {"--loader", "grub", "--json"});
    auto got = run(args);
    ASSERT_EQ(got.code, 0) << got.err;
    std::string cdrom = cdrom_of(got);
    if (r.iso.empty()) {
      EXPECT_EQ(fs::path(cdrom).filename(), "boot.iso") << cdrom;
      EXPECT_NE(cdrom, TOVRASK_ISO);
    } else {
      EXPECT_EQ(cdrom, r.iso);
    }
  }
}

TEST_F(qemu_tool, an_iso_that_cannot_serve_the_run_is_refused_before_qemu_starts) {
  std::ofstream(at("module.bin")) << "m";
  std::ofstream(at("text.iso")) << "not an image\n";
  struct row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"--iso", TOVRASK_SOURCE_README}, "tovrask: --iso " TOVRASK_SOURCE_README ": not an ISO 9660 image (no CD001 volume descriptor at sector 16)\n"},
      {{"--iso", at("text.iso").string()}, "tovrask: --iso " + at("text.iso").string() + ": not an ISO 9660 image (no CD001 volume descriptor at sector 16)\n"},
      {{"--iso", TOVRASK_ISO, "--cmdline", "x"},
       "tovrask: --iso boots its ISO as it is, without --cmdline or --module: leave out --iso to have an ISO made for the run\n"},
      {{"--iso", TOVRASK_ISO, "--module", at("module.bin").string()},
       "tovrask: --iso boots its ISO as it is, without --cmdline or --module: leave out --iso to have an ISO made for the run\n"},
  };
  for (auto& r : rows) {
    auto args = r.args;
    args.insert(args.begin(), {TOVRASK_IMAGE, "--loader", "grub", "--timeout", "60"});
    auto got = run(args);
    EXPECT_EQ(got.code, 2) << r.err;
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(got.out, "");
  }
}

// How each end is told: the machine's words for the time limit, no count of instructions QEMU never counted, no
// empty place, and a run that never got to the kernel says so.
TEST_F(qemu_tool, each_end_is_told_in_the_machines_words) {
  fs::create_directories(at("plain"));
  std::ofstream(at("plain/readme.txt")) << "no boot record here\n";
  ASSERT_EQ(std::system(("xorriso -as mkisofs -quiet -o '" + at("plain.iso").string() + "' '" + at("plain").string() + "' 2>/dev/null").c_str()), 0);
  struct row {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string verdict;
  } rows[] = {
      {"a loop of two until the limit", {"--patch", "test_main=90ebfd", "--timeout", "2"}, 5, "VERDICT: TIMEOUT (the time limit ran out at test_main"},
      {"an ISO with nothing to boot", {"--loader", "grub", "--iso", at("plain.iso").string(), "--timeout", "2"}, 5,
       "VERDICT: TIMEOUT (the time limit ran out: the kernel's entry was never reached)\n"},
      {"a gate to a bad selector", {"--patch", "boot_idt+0x42=5000"}, 3, "VERDICT: CRASH (triple fault: QEMU reset the processor ("},
      {"a patched jmp .", {"--patch", "test_main=ebfe"}, 4, "VERDICT: ERROR (spin at test_main, called from host_startup, without a verdict)\n"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto args = r.args;
    args.insert(args.begin(), TOVRASK_IMAGE);
    auto got = run(args);
    EXPECT_EQ(got.code, r.code) << got.out << got.err;
    auto line = got.out.substr(got.out.rfind("VERDICT:"));
    EXPECT_EQ(line.rfind(r.verdict, 0), 0u) << line;
    EXPECT_EQ(line.find(" instructions"), std::string::npos) << line;
    EXPECT_EQ(line.find(" at )"), std::string::npos) << line;
    EXPECT_EQ(line.find("at \n"), std::string::npos) << line;
  }
}

// PNG width from its IHDR chunk (big-endian, after the 8-byte signature and the chunk's length and type).
uint32_t png_width(const std::string& png) {
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return 0;
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(png[i])); };
  return b(16) << 24 | b(17) << 16 | b(18) << 8 | b(19);
}

// --screenshot on QEMU writes QEMU's own screendump (720 pixels wide in text mode; the machine draws 640), at a
// spin and at the time limit alike.
TEST_F(qemu_tool, the_screenshot_is_qemus_own_screendump) {
  auto shot = [&](std::vector<std::string> args) {
    fs::remove(at("shot.png"));
    args.insert(args.begin(), {TOVRASK_IMAGE, "--screenshot", at("shot.png").string()});
    return run(args);
  };
  auto at_spin = shot({});
  EXPECT_EQ(at_spin.code, 0) << at_spin.err;
  EXPECT_EQ(png_width(slurp(at("shot.png"))), 720u) << "at the spin";

  // The limit is wall time from QEMU's start: one that falls before the firmware set up the VGA finds QEMU's
  // placeholder screen (640x480), which is no text mode to check. A loaded machine boots slower, so the limit
  // grows until it falls after the kernel's entry, in the loop the patch puts there.
  const std::string not_entered = "the kernel's entry was never reached";
  tool_run at_limit{};
  for (const char* limit : {"2", "8", "30"}) {
    at_limit = shot({"--patch", "test_main=90ebfd", "--timeout", limit});
    if (at_limit.out.find(not_entered) == std::string::npos) break;
  }
  EXPECT_EQ(at_limit.code, 5) << at_limit.err;
  EXPECT_EQ(at_limit.out.find(not_entered), std::string::npos) << at_limit.out;
  EXPECT_EQ(png_width(slurp(at("shot.png"))), 720u) << "at the limit";
}

// A QEMU gone before its screen could be read leaves no screendump and no text buffer: a triple fault after the
// kernel's entry, and a QEMU that ends before it (told to boot a kernel that resets the PC at once instead of the
// image). The report stands, and says the screenshot was not written, in text and in JSON.
TEST_F(qemu_tool, a_run_that_left_no_screen_keeps_its_report_under_screenshot) {
  const fs::path wrapper = at("other-kernel.sh");
  std::ofstream(wrapper) << "#!/bin/sh\nexec qemu-system-i386 \"$@\" -kernel '" PC_KERNEL_DIR "/pc_reset_kbc.elf'\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  const std::string shot = at("shot.png").string();
  const std::string note = "tovrask: --screenshot " + shot + " not written: QEMU ended before its screen could be read";
  struct row {
    const char* what;
    std::vector<std::string> args;
    std::string verdict;
  } rows[] = {
      {"a triple fault", {"--patch", "boot_idt+0x42=5000"}, "VERDICT: CRASH (triple fault"},
      {"QEMU ended before the kernel's entry", {"--qemu", wrapper.string()}, "VERDICT: CRASH (triple fault"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto args = r.args;
    args.insert(args.begin(), {TOVRASK_IMAGE, "--screenshot", shot});
    auto got = run(args);
    EXPECT_EQ(got.code, 3) << got.err;
    EXPECT_NE(got.out.find(note + "\n" + r.verdict), std::string::npos) << got.out;
    EXPECT_FALSE(fs::exists(shot));
    args.push_back("--json");
    got = run(args);
    EXPECT_EQ(got.code, 3) << got.err;
    auto doc = nlohmann::json::parse(got.out);
    EXPECT_EQ(doc["screenshot_not_written"], note);
    EXPECT_EQ(doc["verdict"], "CRASH");
  }
  EXPECT_NE(run({TOVRASK_IMAGE, "--qemu", wrapper.string()}).out.find("the kernel's entry was never reached"), std::string::npos);
}

} // namespace

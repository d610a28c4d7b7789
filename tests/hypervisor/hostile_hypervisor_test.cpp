// Hostile hypervisor files on both backends: each one the PC's loader refuses is refused by the QEMU backend too, with the same line naming the hypervisor's file, before QEMU starts; the ones it takes run to the same end on both.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "hostile_hv_files.h"
#include "tool_session.h"

using namespace tovrask;
using nlohmann::json;

namespace {

constexpr uint32_t base = hv_file::base, page = hv_file::page;
// --memory 16: a PC of 16 + 64 MiB on either backend.
constexpr uint32_t ram_top = (16 + 64) << 20;

hv_file with(void (*change)(hv_file&)) {
  hv_file f;
  change(f);
  return f;
}

hv_file flat(std::array<uint32_t, 5> kludge) {
  hv_file f;
  f.kind = hv_file::form::flat;
  f.kludge = kludge;
  return f;
}

struct row {
  const char* name;
  hv_file file;
  const char* refusal; // the PC's words after "hypervisor FILE: "; null: both backends run it
};

std::vector<row> rows() {
  const uint32_t entry = base + hv_file::code_at;
  return {
      {"a 64-bit ELF", with([](hv_file& f) { f.kind = hv_file::form::elf64; }), "ELF64 image; only 32-bit (ELFCLASS32) images run here"},
      {"an ELF for another machine", with([](hv_file& f) { f.machine = EM_ARM; }), "ARM image; only i386 (EM_386) images run here"},
      {"a shared object", with([](hv_file& f) { f.type = ET_DYN; }), "ET_DYN, a shared object or position-independent executable is not"},
      {"no loadable segment", with([](hv_file& f) { f.segments[0].mem_size = f.segments[0].file_size = 0; }), "no loadable segment"},
      {"a segment larger in the file than in memory", with([](hv_file& f) { f.segments[0].mem_size = 0x100; }),
       "segment 0: file size 0x1000 exceeds memory size 0x100"},
      {"a segment past the file's end", with([](hv_file& f) { f.segments[0].file_size = f.segments[0].mem_size = 2 * page; }),
       "file truncated inside segment 0"},
      {"overlapping segments",
       with([](hv_file& f) { f.segments.push_back({0, base + 0x800, base + 0x800, page, page, PF_R | PF_W}); }),
       "loadable segments overlap: [0x100000, 0x101000) and [0x100800, 0x101800)"},
      {"an entry in data", with([](hv_file& f) { f.segments[0].flags = PF_R | PF_W; }),
       "entry point 0x100140 lies outside every executable segment"},
      {"an entry outside the image", with([](hv_file& f) { f.entry = 0x400000; }),
       "entry point 0x400000 lies outside every executable segment"},
      {"no multiboot header", with([](hv_file& f) { f.has_header = false; }), "not a multiboot image: no header in the first 8192 bytes"},
      {"a bad checksum", with([](hv_file& f) { f.checksum = 0x12345678; }),
       "multiboot header at file offset 0x100: checksum 0x12345678 does not add up"},
      {"a required feature no loader has", with([](hv_file& f) { f.flags = 0x8; }),
       "the multiboot header requires features 0x8 this loader lacks"},
      {"a segment in VGA memory", with([](hv_file& f) { f.segments[0].paddr = 0xB8000; }),
       "segment 0xb8000-0xb9000 lies outside RAM ([0, 0xa0000) and [0x100000, 0x5000000))"},
      {"a segment in the BIOS ROM", with([](hv_file& f) { f.segments[0].paddr = 0xF0000; }), "segment 0xf0000-0xf1000 lies outside RAM"},
      {"a bss of 1 GiB", with([](hv_file& f) { f.segments[0].mem_size = 1u << 30; }), "segment 0x100000-0x40100000 lies outside RAM"},
      {"a segment above RAM", with([](hv_file& f) { f.segments[0].paddr = 0x8000000; }), "segment 0x8000000-0x8001000 lies outside RAM"},
      {"bss over all of RAM, no room for the loader's record",
       with([](hv_file& f) {
         f.segments.push_back({0, base + page, base + page, 0, ram_top - base - page, PF_R | PF_W});
         f.segments.push_back({0, 0, 0, 0, 0xA0000, PF_R | PF_W});
       }),
       "the loader cannot place its data: no free memory for the multiboot information"},
      {"neither ELF nor a.out kludge", with([](hv_file& f) { f.kind = hv_file::form::flat; }), "not an ELF file"},
      {"a.out kludge: a load before the file's start", flat({base + 0x100, base - 0x100, 0, 0, entry}), "put the load before the file's start"},
      {"a.out kludge: a load past the file's end", flat({base + 0x100, base, base + 2 * page, 0, entry}), "past the file's end 0x1000"},
      {"a.out kludge: load_end below load_addr", flat({base + 0x100, base, base - page, 0, entry}), "load_end_addr 0xff000 lies below load_addr"},
      {"a.out kludge: a bss that wraps", flat({base + 0x100, base, base + page, 0x1000, entry}),
       "bss_end_addr 0x1000 lies below the loaded bytes' end 0x101000"},
      {"a.out kludge: an entry outside the loaded bytes", flat({base + 0x100, base, base + page, 0, base + page}),
       "entry_addr 0x101000 lies outside the loaded bytes"},
      {"a.out kludge: a load in VGA memory", flat({0xB8100, 0xB8000, 0, 0, 0xB8140}), "segment 0xb8000-0xb9000 lies outside RAM"},
      {"a.out kludge: an ELF's header going by it",
       with([](hv_file& f) { f.kludge = {base + 0x100, base, base + page, 0, base + page + 4}; }), "entry_addr 0x101004 lies outside"},
      // Taken by both loaders.
      {"flags 0: the ELF's program headers", hv_file{}, nullptr},
      {"the page-align and memory-info bits", with([](hv_file& f) { f.flags = 0x3; }), nullptr},
      // QEMU's loader passes over a video mode: the kernel starts in the text mode.
      {"the video-mode bit", with([](hv_file& f) { f.flags = 0x4; }), nullptr},
      {"a.out kludge: the whole file and a bss", flat(hv_file::whole_file(0x3000)), nullptr},
      {"a.out kludge: no bss, load_end_addr 0", flat({base + 0x100, base, 0, 0, entry}), nullptr},
      {"a.out kludge in an ELF, over its program headers",
       with([](hv_file& f) {
         f.segments[0].paddr = f.segments[0].vaddr = 0x700000; // the kludge's addresses win: loaded at 1 MiB
         f.entry = 0x700000 + hv_file::code_at;
         f.kludge = hv_file::whole_file();
       }),
       nullptr},
  };
}

void write(const std::filesystem::path& path, const hv_file& f) {
  const auto bytes = f.bytes();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Every hostile file: exit 2 and the one same line on both backends, the
// PC's words naming the hypervisor's file, and QEMU never started (a
// stand-in for it notes each start).
TEST(HostileHypervisor, EachFileThePcRefusesIsRefusedOnQemuWithTheSameLineBeforeQemuStarts) {
  for (const row& r : rows()) {
    if (!r.refusal) continue;
    SCOPED_TRACE(r.name);
    tool_session t;
    const std::filesystem::path started = t.dir() / "qemu-started";
    const std::filesystem::path qemu = t.file("qemu.sh", "#!/bin/sh\necho \"$@\" >>'" + started.string() + "'\nexit 1\n");
    ::chmod(qemu.c_str(), 0755);
    write(t.dir() / "hv.elf", r.file);
    const std::string hv = (t.dir() / "hv.elf").string();
    const std::string args = "run " TOVRASK_IMAGE " --memory 16 --hypervisor " + hv;
    tool_result pc = t.run(args);
    tool_result q = t.run(args + " --backend qemu --qemu " + qemu.string());
    EXPECT_EQ(pc.code, 2) << pc.err << pc.out;
    EXPECT_EQ(q.code, 2) << q.err << q.out;
    EXPECT_EQ(pc.err.rfind("tovrask: hypervisor " + hv + ": ", 0), 0u) << pc.err;
    EXPECT_NE(pc.err.find(r.refusal), std::string::npos) << pc.err;
    EXPECT_EQ(std::count(pc.err.begin(), pc.err.end(), '\n'), 1) << pc.err;
    EXPECT_EQ(q.err, pc.err);
    EXPECT_EQ(pc.out + q.out, "");
    EXPECT_FALSE(std::filesystem::exists(started)) << "QEMU was started for a file the PC refuses";
    EXPECT_TRUE(t.tmp_empty());
  }
}

// A file both loaders take is booted alike: its code runs where the header
// put it (it writes the byte it finds at its own loaded address, then ends
// through the debug-exit port), and the guest is never entered. The
// verdict is the judge's, not the loader's: only what the loaders did is
// compared here.
TEST(HostileHypervisor, EachFileThePcTakesIsBootedAlikeOnQemu) {
  for (const row& r : rows()) {
    if (r.refusal) continue;
    SCOPED_TRACE(r.name);
    tool_session t;
    write(t.dir() / "hv.elf", r.file);
    const std::string args = "run " TOVRASK_IMAGE " --memory 16 --timeout 20 --json --hypervisor " + (t.dir() / "hv.elf").string();
    tool_result pc = t.run(args), q = t.run(args + " --backend qemu");
    ASSERT_NE(pc.code, 2) << pc.err;
    ASSERT_NE(q.code, 2) << q.err;
    const json on_pc = json::parse(pc.out)["hosted"], on_qemu = json::parse(q.out)["qemu"];
    EXPECT_EQ(on_pc["hypervisor"]["lines"], json::array({std::string(1, char(hv_file::mark))})) << on_pc.dump();
    EXPECT_EQ(on_pc["hypervisor"]["exit_code"], 0x21) << on_pc.dump();
    EXPECT_EQ(on_qemu["hypervisor"]["lines"], on_pc["hypervisor"]["lines"]) << on_qemu.dump();
    EXPECT_EQ(on_qemu["hypervisor"]["exit_code"], on_pc["hypervisor"]["exit_code"]) << on_qemu.dump();
    EXPECT_EQ(on_pc["guest_ran"], false);
    EXPECT_EQ(on_qemu["entry"]["reached"], false);
    EXPECT_TRUE(t.tmp_empty());
  }
}

} // namespace

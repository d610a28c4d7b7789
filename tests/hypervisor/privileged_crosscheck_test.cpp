// Each privileged instruction a guest may run at CPL 3 ends the run with one reason, word for word: the in-process model, the bare-metal hypervisor on the PC and on QEMU.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/elf_image.h"
#include "request/carry_out.h"
#include "request/hypervisor_boot.h"
#include "judge/verdict.h"
#include "temp_dir.h"
#include "tiny_guests.h"

using namespace tovrask;

namespace {

// The tiny guest whose first bytes are room for one instruction, with
// `bytes` written there: a file of its own in `dir`.
std::string guest_running(const qemu::temp_dir& dir, const std::vector<uint8_t>& bytes) {
  // Read twice: once parsed, to find where the entry point lies, and once as raw bytes, so that
  // the patched copy differs from the original only where the instruction goes.
  const std::string from = tiny("hv_patched");
  elf_image image = elf_image::read_file(from);
  std::ifstream in(from, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), {});
  const segment& text = image.segments().at(0);
  // Turns the entry's address into a file offset, which holds only while the first segment
  // contains the entry. With the segment at 0x100000, its bytes at offset 0x1000 and the entry at
  // 0x100020, the patch starts at 0x1020.
  const size_t at = text.file_offset + (image.entry() - text.address);
  // at() throws past the end of the file, but nothing here checks that the bytes fit the room the
  // guest leaves for them.
  for (size_t i = 0; i < bytes.size(); ++i) file.at(at + i) = static_cast<char>(bytes[i]);
  // The bytes in decimal keep the rows' files apart in the shared folder: 0F 20 D8 becomes
  // 15-32-216-guest.elf.
  std::string name;
  for (uint8_t b : bytes) name += std::to_string(b) + "-";
  const auto path = dir / (name + "guest.elf");
  // The unnamed stream closes at the end of this statement, so the file is complete before its
  // path is handed on.
  std::ofstream(path, std::ios::binary) << file;
  return path.string();
}

struct ended {
  std::string reason, detail, verdict;
};

ended run(const std::string& guest, const char* backend, bool hosted) {
  request::options o;
  o.image = guest;
  o.backend_name = backend;
  o.timeout = 60;
  // hypervisor_of reads the options, so the image and backend are set first. A QEMU run takes
  // neither branch and keeps the default processor.
  if (hosted) o.hypervisor = request::hypervisor_of(o);
  else if (std::string(backend) == "machine") o.cpu = "qemu32"; // QEMU's own processor: it has MSRs and CR4
  program p = request::checked_image(o);
  auto r = request::run_on_backend(o, p);
  return {std::string(name_of(r.out.end.reason)), r.out.end.detail, std::string(name_of(judge(r.out).verdict))};
}

TEST(PrivilegedCrosscheck, EachPrivilegedInstructionIsNamedAlikeThreeWays) {
  // The text must match the disassembler's spelling exactly, down to signed displacements: the FC
  // in the ltr row is shown as - 4.
  const struct {
    std::vector<uint8_t> bytes;
    const char* text;
  } rows[] = {
      {{0xF4}, "hlt"},
      {{0xE4, 0x60}, "in al, 0x60"},
      {{0xE6, 0x80}, "out 0x80, al"},
      {{0xED}, "in eax, dx"},
      {{0x66, 0xEF}, "out dx, ax"},
      {{0x6C}, "insb byte ptr es:[edi], dx"},
      {{0x6E}, "outsb dx, byte ptr [esi]"},
      {{0xF3, 0x6E}, "rep outsb dx, byte ptr [esi]"},
      {{0xF3, 0x6D}, "rep insd dword ptr es:[edi], dx"},
      {{0x64, 0x66, 0x6F}, "outsw dx, word ptr fs:[esi]"},
      {{0x0F, 0x22, 0xC0}, "mov cr0, eax"},
      {{0x0F, 0x20, 0xD8}, "mov eax, cr3"},
      {{0x66, 0x0F, 0x22, 0xE1}, "mov cr4, ecx"},
      {{0x0F, 0x23, 0xF8}, "mov dr7, eax"},
      {{0x0F, 0x21, 0xCA}, "mov edx, dr1"},
      {{0x0F, 0x01, 0x10}, "lgdt [eax]"},
      {{0x0F, 0x01, 0x5C, 0x8B, 0x10}, "lidt [ebx + ecx*4 + 0x10]"},
      {{0x0F, 0x01, 0xF0}, "lmsw ax"},
      {{0x0F, 0x01, 0x3D, 0x00, 0x10, 0x00, 0x00}, "invlpg byte ptr [0x1000]"},
      {{0x0F, 0x00, 0xD0}, "lldt ax"},
      {{0x0F, 0x00, 0x58, 0xFC}, "ltr word ptr [eax - 4]"},
      {{0x0F, 0x06}, "clts"},
      {{0x0F, 0x08}, "invd"},
      {{0x0F, 0x09}, "wbinvd"},
      {{0x0F, 0x30}, "wrmsr"},
      {{0x0F, 0x32}, "rdmsr"},
  };
  qemu::temp_dir dir;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const std::string guest = guest_running(dir, r.bytes);
    const std::string want = std::string("privileged instruction `") + r.text + "' is not emulated";
    // "machine" stands twice, and only the hosted flag tells the model from the PC.
    for (auto [backend, hosted, who] : {std::tuple{"machine", false, "the model"}, std::tuple{"machine", true, "the PC"},
                                        std::tuple{"qemu", false, "QEMU"}}) {
      ended e = run(guest, backend, hosted);
      // EXPECT rather than ASSERT, so a mismatch one way still lets the remaining ways and rows
      // run.
      EXPECT_EQ(e.reason, "privileged_instruction") << who << ": " << e.detail;
      EXPECT_EQ(e.detail, want) << who;
      EXPECT_EQ(e.verdict, "CRASH") << who;
    }
  }
}

} // namespace

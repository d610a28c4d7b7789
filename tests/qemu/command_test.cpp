// The QEMU command line and the GRUB configuration quoting of a run.
#include <gtest/gtest.h>

#include <algorithm>

#include "grub_iso.h"
#include "qemu_command.h"

using namespace tovrask::qemu;

namespace {

// The value following flag in argv, or "<absent>".
std::string value_of(const std::vector<std::string>& argv, const std::string& flag) {
  // Finds the first occurrence only, so a repeated flag's later values go unseen.
  auto it = std::find(argv.begin(), argv.end(), flag);
  // A flag that is the last word counts as absent too. The marker differs from "", which is what a
  // flag passed with an empty value returns.
  if (it == argv.end() || it + 1 == argv.end()) return "<absent>";
  return *(it + 1);
}

bool has(const std::vector<std::string>& argv, const std::string& word) {
  // Matches whole words anywhere in argv, values included.
  return std::find(argv.begin(), argv.end(), word) != argv.end();
}

}  // namespace

TEST(QemuCommand, KernelLoaderPassesImageArgumentsAndModules) {
  // has_append is separate from append so that an empty command line can be told from none: the
  // first passes -append with "", the second leaves the flag out.
  struct row {
    std::string name;
    bool has_append;
    std::string append;
    std::vector<std::string> modules;
    std::string want_append, want_initrd;
  };
  // QEMU splits -initrd at single commas and reads a doubled one as a literal comma. "a.bin x,y"
  // must therefore become "a.bin x,,y" to stay one module.
  const row rows[] = {
      {"bare", false, "", {}, "<absent>", "<absent>"},
      {"empty append still passed", true, "", {}, "", "<absent>"},
      {"arguments", true, "-v x=1", {}, "-v x=1", "<absent>"},
      {"modules joined by commas", false, "", {"a.bin one", "b.bin"}, "<absent>", "a.bin one,b.bin"},
      {"comma inside a module doubled", false, "", {"a.bin x,y"}, "<absent>", "a.bin x,,y"},
  };
  for (const auto& r : rows) {
    run_options o;
    o.kernel = "build/kernel/tovrask.elf";
    o.has_append = r.has_append;
    o.append = r.append;
    o.modules = r.modules;
    o.memory_mib = 32;
    auto argv = qemu_command(o, {"/t/g.sock", "/t/q.sock"}, "");
    EXPECT_EQ(argv.front(), "qemu-system-i386") << r.name;
    EXPECT_EQ(value_of(argv, "-kernel"), "build/kernel/tovrask.elf") << r.name;
    EXPECT_EQ(value_of(argv, "-append"), r.want_append) << r.name;
    EXPECT_EQ(value_of(argv, "-initrd"), r.want_initrd) << r.name;
    EXPECT_EQ(value_of(argv, "-m"), "32") << r.name;
    EXPECT_FALSE(has(argv, "-cdrom")) << r.name;
  }
}

TEST(QemuCommand, AlwaysSoftwareHaltedHeadlessAndNoReboot) {
  for (auto loader : {loader_kind::kernel, loader_kind::grub}) {
    run_options o;
    o.kernel = "k.elf";
    o.loader = loader;
    // The comma in the gdb socket's path is there to exercise escaping: QEMU's option parser would
    // otherwise end the path at "/t/g".
    auto argv = qemu_command(o, {"/t/g,1.sock", "/t/q.sock", "/t/com"}, "/t/boot.iso");
    EXPECT_EQ(value_of(argv, "-accel"), "tcg");
    // The PC's COM1 and debug-exit port in host mode too.
    EXPECT_EQ(value_of(argv, "-serial"), "pipe:/t/com");
    EXPECT_EQ(value_of(argv, "-device"), "isa-debug-exit,iobase=0xf4,iosize=0x04");
    EXPECT_FALSE(has(argv, "-enable-kvm"));
    // QEMU starts with the processor stopped, so nothing of the guest runs before it is told to
    // continue.
    EXPECT_TRUE(has(argv, "-S"));
    // A guest reset, such as one from a triple fault, ends QEMU instead of booting again.
    EXPECT_TRUE(has(argv, "-no-reboot"));
    EXPECT_EQ(value_of(argv, "-display"), "none");
    EXPECT_EQ(value_of(argv, "-vga"), "std");
    // With wait=off QEMU listens on the socket without holding up its start until a client
    // connects.
    EXPECT_EQ(value_of(argv, "-gdb"), "unix:/t/g,,1.sock,server=on,wait=off");
    EXPECT_EQ(value_of(argv, "-qmp"), "unix:/t/q.sock,server=on,wait=off");
    if (loader == loader_kind::grub) {
      EXPECT_EQ(value_of(argv, "-cdrom"), "/t/boot.iso");
      // Drive letter d is the CD-ROM. The kernel reaches the guest through the ISO here, so
      // -kernel must not appear.
      EXPECT_EQ(value_of(argv, "-boot"), "d");
      EXPECT_FALSE(has(argv, "-kernel"));
    }
  }
}

// Guest mode boots the hypervisor with the image as its one module, its
// options as the command line, the debug-exit device and COM1 in a file,
// and no VGA (a guest has no screen); the host run's own settings are not its.
TEST(QemuCommand, GuestModeBootsTheHypervisorWithTheImageAsItsModule) {
  const struct {
    const char* arguments;
    const char* want_append;
  } rows[] = {{"", "<absent>"}, {"fault=eax-clobbered frames=5000", "fault=eax-clobbered frames=5000"}};
  for (const auto& r : rows) {
    run_options o;
    o.kernel = "build/kernel/tovrask.elf";
    o.guest = guest_boot{"build/hypervisor/tovrask-hv.elf", r.arguments};
    // These three host settings are filled in on purpose, to show that none of them leaks into the
    // guest command line.
    o.modules = {"ignored.bin"};
    o.has_append = true;
    o.append = "host text";
    auto argv = qemu_command(o, {"/t/g.sock", "/t/q.sock", "/t/com,1"}, "");
    EXPECT_EQ(value_of(argv, "-kernel"), "build/hypervisor/tovrask-hv.elf") << r.arguments;
    // The tested image moves from -kernel to -initrd, and "ignored.bin" is not joined to it.
    EXPECT_EQ(value_of(argv, "-initrd"), "build/kernel/tovrask.elf") << r.arguments;
    // Empty arguments leave -append out altogether, even though has_append is set.
    EXPECT_EQ(value_of(argv, "-append"), r.want_append) << r.arguments;
    EXPECT_EQ(value_of(argv, "-device"), "isa-debug-exit,iobase=0xf4,iosize=0x04");
    // The comma stays single, unlike in the -gdb path: the text after pipe: is taken as the path.
    EXPECT_EQ(value_of(argv, "-serial"), "pipe:/t/com,1");
    EXPECT_FALSE(has(argv, "-vga"));
  }
}

TEST(GrubConfig, QuotesTextAsOneWord) {
  struct row {
    std::string text, quoted;
  };
  // Nothing is special between single quotes, so $, ; and tabs pass unchanged. A single quote
  // cannot be escaped inside them: the word is closed, \' is added and the quotes reopen, giving
  // 'it'\''s'. Empty text still yields a word, ''.
  const row rows[] = {
      {"", "''"},
      {"-v x=1", "'-v x=1'"},
      {"a\tb", "'a\tb'"},
      {"$x;y", "'$x;y'"},
      {"it's", "'it'\\''s'"},
  };
  for (const auto& r : rows) EXPECT_EQ(grub_quote(r.text), r.quoted) << r.text;
}

TEST(GrubConfig, PassesACommandLineWordByWord) {
  struct row {
    std::string text, words;
  };
  // Splits at runs of whitespace, form feed and line ends included, then quotes each word and
  // joins them with one space. Text without words gives nothing at all, not the '' that grub_quote
  // returns, so no empty argument is added.
  const row rows[] = {
      {"", ""},
      {" \t ", ""},
      {"one", "'one'"},
      {"first=x second  third", "'first=x' 'second' 'third'"},
      {"\ta\fb\r\n", "'a' 'b'"},
      {"it's $HOME", "'it'\\''s' '$HOME'"},
  };
  for (const auto& r : rows) EXPECT_EQ(grub_words(r.text), r.words) << r.text;
}

// The suite file reader: what good entries become, and the one line every kind of bad input gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <filesystem>
#include <set>

#include "e2e.h"
#include "guest/hv_fault.h"
#include "run/host_faults.h"
#include "suite/suite_file.h"

namespace {

using namespace tovrask;
using namespace tovrask::suite;

// Suites "in" the image's folder, so that `image = tovrask.elf` finds it.
std::string suite_path() { return (std::filesystem::path(TOVRASK_IMAGE).parent_path() / "t.suite").string(); }
std::string image_name() { return std::filesystem::path(TOVRASK_IMAGE).filename().string(); }
std::string with_image(const std::string& text) { return "[a]\nimage = " + image_name() + "\n" + text; }

TEST(suite_file, good_entries) {
  auto module = e2e::tmp().file("mod.bin", "module body");
  struct row {
    std::string text;
    std::function<void(const suite::suite&)> check;
  } rows[] = {
      {with_image(""), [](auto& s) {
         ASSERT_EQ(s.entries.size(), 1u);
         auto& e = s.entries[0];
         EXPECT_EQ(e.name, "a");
         EXPECT_EQ(e.line, 1);
         EXPECT_EQ(e.expect, verdict::pass);
         EXPECT_EQ(e.options.mode(), boot_mode::guest);
         EXPECT_EQ(e.run_args, (std::vector<std::string>{"--", TOVRASK_IMAGE}));
       }},
      {with_image("mode = host\n"), [](auto& s) { EXPECT_EQ(s.entries[0].expect, verdict::host_end); }},
      {with_image("mode = host\nexpect = CRASH\npatch = test_main=cc\n"), [](auto& s) { EXPECT_EQ(s.entries[0].expect, verdict::crash); }},
      {with_image("frames = 4100\nmemory = 16\nmax-vaddr = 0x7fffff\n"), [](auto& s) {
         auto& o = s.entries[0].options;
         EXPECT_EQ(o.frames, 4100u);
         EXPECT_EQ(o.memory_mib, 16u);
         EXPECT_EQ(o.max_vaddr, 0x7fffffu);
       }},
      // A repeatable option repeats its key.
      {with_image("mode = host\npatch = test_main=90\npatch = test_main+1=90\n"), [](auto& s) { EXPECT_EQ(s.entries[0].options.patches.size(), 2u); }},
      // Quoted values keep blanks and take escapes; a value may start with a dash or hold a #.
      {with_image("mode = host\ncmdline = \"  \\t\\\\x\\x41\\\" \"\n"), [](auto& s) { EXPECT_EQ(s.entries[0].options.cmdline, "  \t\\xA\" "); }},
      {with_image("mode = host\ncmdline = \"\"\n"), [](auto& s) { EXPECT_EQ(s.entries[0].options.cmdline, ""); }},
      {with_image("mode = host\ncmdline = -x #y = z\n"), [](auto& s) { EXPECT_EQ(s.entries[0].options.cmdline, "-x #y = z"); }},
      // Comments, blank lines, CRLF, blanks around keys.
      {"# a suite\r\n\r\n[a]\r\n   # indented comment\r\n\timage=" + image_name() + "  \r\n  groups =  x  y x  \r\n",
       [](auto& s) { EXPECT_EQ(s.entries[0].groups, (std::vector<std::string>{"x", "y"})); }},
      // Two entries in file order, each with its own settings.
      {with_image("hv-fault = eax-clobbered\nexpect = FAIL\n[b]\nimage = " + image_name() + "\n"), [](auto& s) {
         ASSERT_EQ(s.entries.size(), 2u);
         EXPECT_EQ(s.entries[0].options.hv_fault, "eax-clobbered");
         EXPECT_EQ(s.entries[1].options.hv_fault, "none");
         EXPECT_EQ(s.images.size(), 1u); // loaded once
       }},
      // A module's file is found from an absolute path as given.
      {with_image("mode = host\nmodule = " + module + ",the string\n"), [module](auto& s) {
         EXPECT_EQ(s.entries[0].options.modules, (std::vector<std::string>{module + ",the string"}));
       }},
      {with_image("mode = host\nbackend = qemu\nloader = grub\n"), [](auto& s) { EXPECT_EQ(s.entries[0].options.loader, "grub"); }},
      // A name of exactly the bound, and one that starts with what may not start it, later.
      {"[" + std::string(200, 'n') + "]\nimage = " + image_name() + "\n[n-.]\nimage = " + image_name() + "\n", [](auto& s) {
         ASSERT_EQ(s.entries.size(), 2u);
         EXPECT_EQ(s.entries[0].name.size(), 200u);
       }},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.text);
    try {
      r.check(parse_suite(r.text, suite_path()));
    } catch (const suite_error& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(suite_file, paths_are_taken_from_the_suite_files_folder) {
  auto dir = e2e::tmp().dir() + "/rel";
  std::filesystem::create_directories(dir + "/mods");
  std::filesystem::copy_file(TOVRASK_IMAGE, dir + "/k.elf", std::filesystem::copy_options::overwrite_existing);
  e2e::tmp().file("rel/mods/m.bin", "m");
  e2e::tmp().file("rel/mods/.,x", "comma");
  e2e::tmp().file("rel/line.txt", std::string(100'000, 'w') + "\n");
  auto s = parse_suite("[a]\nimage = k.elf\nmode = host\nmodule = mods/m.bin\nmodule = mods/.,,x,a,b\ncmdline-file = line.txt\n", dir + "/x.suite");
  auto& e = s.entries[0];
  EXPECT_EQ(e.options.image, dir + "/k.elf");
  // ",," is a comma of the file's name, as for run: "mods/.,x" with the string "a,b".
  EXPECT_EQ(e.options.modules, (std::vector<std::string>{dir + "/mods/m.bin", dir + "/mods/.,,x,a,b"}));
  EXPECT_EQ(e.options.cmdline, std::string(100'000, 'w')); // the file's last newline is not part of the line
}

TEST(suite_file, the_command_line_and_environment_go_over_the_file) {
  overrides over;
  over.image = TOVRASK_IMAGE;
  over.timeout = 2.5;
  over.qemu = "/opt/qemu";
  auto s = parse_suite("[g]\ntimeout = 9\n[q]\nmode = host\nbackend = qemu\nqemu = other\n[m]\nimage = nowhere.elf\n", "/no/such/x.suite", over);
  ASSERT_EQ(s.entries.size(), 3u);
  EXPECT_EQ(s.entries[0].options.timeout, 2.5);
  EXPECT_FALSE(s.entries[0].options.qemu_program); // not a QEMU entry: the default
  EXPECT_EQ(s.entries[1].options.qemu_program, "/opt/qemu");
  EXPECT_EQ(s.entries[2].options.image, TOVRASK_IMAGE);
  EXPECT_EQ(s.entries[0].run_args, (std::vector<std::string>{"--timeout=2.5", "--", TOVRASK_IMAGE}));
  // TIMEOUT= reaches the run, and its reproducing command line, as given: no digits lost to a short format.
  over.timeout = 12345.678;
  EXPECT_EQ(parse_suite("[g]\n", "/no/such/x.suite", over).entries[0].run_args,
            (std::vector<std::string>{"--timeout=12345.678", "--", TOVRASK_IMAGE}));
}

TEST(suite_file, bad_input_gets_one_line_with_file_line_and_key) {
  std::string f = suite_path();
  std::string img = "image = " + image_name() + "\n";
  struct row {
    std::string text;
    std::string starts; // after "FILE:"
    std::string holds;  // in the message
  } rows[] = {
      {"[a]\n" + img + "colour = red\n", "3: colour: ", "unknown key"},
      {"[a]\n" + img + "memroy = 8\n", "3: memroy: ", "unknown key (the keys are tovrask run's long options without the dashes, and "
                                                         "expect, groups, image, cmdline-file) (did you mean memory?)"},
      {"[a]\n" + img + "grups = x\n", "3: grups: ", "(did you mean groups?)"},
      {"[a]\n" + img + "mode = hots\n", "3: mode: ", "hots is not one of guest, host (did you mean host?)"},
      {"[a]\n" + img + "hv-fault = eax-clobered\n", "3: hv-fault: ", "(did you mean eax-clobbered?)"},
      {"[a]\n" + img + "json = true\n", "3: json: ", "not a suite key"},
      {"[a]\n" + img + "help = x\n", "3: help: ", "not a suite key"},
      {"[a]\n" + img + "coverage = a.info\n", "3: coverage: ", "not a suite key: tovrask suite --coverage FILE writes one tracefile"},
      {"[a]\n" + img + "gdb = 1234\n", "3: gdb: ", "a debugging session is one run"},
      {"[a]\n" + img + "memory = 1000\n", "3: memory: ", "1000"},
      {"[a]\n" + img + "memory = lots\n", "3: memory: ", "lots"},
      {"[a]\n" + img + "frames = -1\n", "3: frames: ", "-1"},
      {"[a]\n" + img + "timeout = 0\n", "3: timeout: ", "0"},
      {"[a]\n" + img + "mode = sideways\n", "3: mode: ", "sideways"},
      {"[a]\n" + img + "hv-fault = nope\n", "3: hv-fault: ", "unknown kind nope"},
      {"[a]\n" + img + "backend = qemu\nloader = floppy\n", "4: loader: ", "floppy"},
      {"[a]\n" + img + "memory = 8\nmemory = 16\n", "4: memory: ", "given twice (the first at line 3)"},
      {"[a]\n" + img + "expect = PASS\nexpect = FAIL\n", "4: expect: ", "given twice"},
      {"[a]\n" + img + "expect = MAYBE\n", "3: expect: ", "unknown verdict MAYBE"},
      {"[a]\n" + img + "expect = pass\n", "3: expect: ", "unknown verdict pass"},
      {"[a]\n" + img + "groups = a,b\n", "3: groups: ", "a,b"},
      {"[a]\n" + img + "cmdline = x\n", "3: cmdline: ", "--cmdline is for host mode"},
      {"[a]\n" + img + "mode = host\nhv-fault = eax-clobbered\n", "4: hv-fault: ", "is for guest mode"},
      {"[a]\n" + img + "backend = qemu\nmode = host\nhypervisor = hv.elf\n", "5: hypervisor: ", "is for guest mode"},
      {"[a]\n" + img + "mode = host\nrecord-at = 0x100000\n", "1: [a]: ", "kernel image overlaps info"},
      {"[a]\n" + img + "mode = host\npatch = no_such_symbol=cc\n", "4: patch: ", "no_such_symbol"},
      {"[a]\n" + img + "mode = host\ncmdline = \"abc\n", "4: cmdline: ", "closing \""},
      {"[a]\n" + img + "mode = host\ncmdline = \"a\\qb\"\n", "4: cmdline: ", "unknown escape \\q"},
      {"[a]\n" + img + "mode = host\ncmdline = \"a\\x4\"\n", "4: cmdline: ", "two hex digits"},
      {"[a]\n" + img + "mode = host\ncmdline = a\ncmdline-file = b\n", "5: cmdline-file: ", "keep one"},
      {"[a]\n" + img + "mode = host\ncmdline-file = /no/such/file\n", "4: cmdline-file: ", "No such file or directory"},
      {"[a]\nmemory = 8\n", "1: image: ", "has no image"},
      {"memory = 8\n[a]\n" + img, "1: memory: ", "outside an entry"},
      {"[a]\n" + img + "[a]\n" + img, "3: [a]: ", "a second entry of this name (the first is at line 1)"},
      {"[a]\n" + img + "hello\n", "3: hello: ", "not a [name] line"},
      {"[a]\n" + img + "= 3\n", "3: = 3: ", "needs a key"},
      {"[abc\n", "1: [abc: ", "[name]"},
      {"[]\n", "1: []: ", "needs a name"},
      {"[a/b]\n", "1: [a/b]: ", "'/'"},
      {"[..]\n", "1: [..]: ", "\"..\""},
      {"[a..b]\n", "1: [a..b]: ", "\"..\""},
      {"[.hidden]\n", "1: [.hidden]: ", "start with '.'"},
      {"[a\x01z]\n", "1: [a\\x01z]: ", "control characters"}, // shown escaped, never raw
      {"[a\x7fz]\n", "1: [a\\x7fz]: ", "control characters"},
      {"[" + std::string(201, 'n') + "]\n", "1: [" + std::string(201, 'n') + "]: ", "at most 200 bytes"},
      {"[-x]\n", "1: [-x]: ", "start with '.' or '-'"}, // NAME.log would read as an option
      {"[a]\n" + img + "mode = host\ncmdline = \"\n", "4: cmdline: ", "closing \""}, // a lone quote opens and never closes
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.text);
    try {
      parse_suite(r.text, f);
      ADD_FAILURE() << "accepted";
    } catch (const suite_error& e) {
      std::string m = e.what();
      EXPECT_EQ(m.rfind(f + ":" + r.starts, 0), 0u) << m;
      EXPECT_NE(m.find(r.holds), std::string::npos) << m;
      EXPECT_EQ(m.find('\n'), std::string::npos) << m; // one line
    }
  }
}

// A file an entry names that is missing or malformed (a hypervisor, an image, a module) is the entry's own ERROR, told
// when it runs, on either backend; the file is read on, and a syntax error beside it still stops the suite.
TEST(suite_file, one_bad_submission_fails_alone) {
  std::string f = suite_path();
  std::string img = "image = " + image_name() + "\n";
  auto not_elf = e2e::tmp().file("not-elf.bin", "hello\n");
  struct row {
    std::string text;
    std::string reason; // the entry's, in part
  } rows[] = {
      {img + "hypervisor = /no/such/hv.elf\n", "hypervisor /no/such/hv.elf: cannot open: No such file or directory"},
      {img + "backend = qemu\nhypervisor = /no/such/hv.elf\n", "hypervisor /no/such/hv.elf: cannot open: No such file or directory"},
      {img + "hypervisor = " + not_elf + "\n", "hypervisor " + not_elf + ": not an ELF file"},
      {img + "backend = qemu\nhypervisor = " + not_elf + "\n", "hypervisor " + not_elf + ": not an ELF file"},
      {img + "backend = qemu\nhypervisor = /\n", "hypervisor /: a directory, not a regular file"},
      {img + "mode = host\nmodule = /no/such/module\n", "module /no/such/module: cannot open"},
      {img + "mode = host\nbackend = qemu\nmodule = /no/such/module\n", "module /no/such/module: cannot open"},
      {img + "mode = host\nbackend = qemu\nloader = grub\niso = /no/such.iso\n", "ISO /no/such.iso: cannot open"},
      {"image = no-such.elf\n", "no-such.elf: cannot open: No such file or directory"},
      {"image = /\n", "/: a directory, not a regular file"},
      {"image = t.suite.missing\n", "t.suite.missing: cannot open: No such file or directory"},
      {"image = " + not_elf + "\n", "not an ELF file"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto s = parse_suite("[bad]\n" + r.text + "[good]\n" + img, f);
    ASSERT_EQ(s.entries.size(), 2u);
    EXPECT_NE(s.entries[0].unrunnable.find(r.reason), std::string::npos) << s.entries[0].unrunnable;
    EXPECT_EQ(s.entries[0].unrunnable.find('\n'), std::string::npos) << "one line";
    EXPECT_EQ(s.entries[1].unrunnable, "");
    // A setting that is wrong beside the bad file stops the suite still.
    try {
      parse_suite("[bad]\n" + r.text + "memory = lots\n", f);
      ADD_FAILURE() << "accepted";
    } catch (const suite_error& e) {
      EXPECT_NE(std::string(e.what()).find("memory: "), std::string::npos) << e.what();
    }
  }
}

// A file with several mistakes tells each, with its line, in the file's order; an entry whose [name] is wrong has
// its key lines checked still, and adds nothing that follows from its name.
TEST(suite_file, every_error_of_a_file_is_told_with_its_line) {
  std::string f = suite_path();
  std::string img = "image = " + image_name() + "\n";
  std::string text = "[a]\n" + img + "colour = red\n" +   // 3
                     "[b]\n" + img + "memory = 1000\n" + // 6, found when b is read whole
                     "[c/d]\n" + "shape = round\n" +     // 7 and 8
                     "[e]\n" + img + "memory = 8\nmemory = 9\n" + // 12
                     "[a]\n" + img;                       // 13
  try {
    parse_suite(text, f);
    ADD_FAILURE() << "accepted";
  } catch (const suite_error& e) {
    std::vector<std::string> lines;
    std::istringstream in(e.what());
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(0, l.find(':', f.size() + 1)));
    EXPECT_EQ(lines, (std::vector<std::string>{f + ":3", f + ":6", f + ":7", f + ":8", f + ":12", f + ":13"})) << e.what();
  }
  // Past a hundred, the rest are counted.
  std::string many = "[a]\n" + img;
  for (int i = 0; i < 150; ++i) many += "colour" + std::to_string(i) + " = red\n";
  try {
    parse_suite(many, f);
    ADD_FAILURE() << "accepted";
  } catch (const suite_error& e) {
    std::string m = e.what();
    EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 100) << m;
    EXPECT_NE(m.find("\n" + f + ": 50 more errors not shown"), std::string::npos) << m.substr(m.size() - 200);
  }
}

TEST(suite_file, a_bad_image_override_is_named_as_the_option) {
  overrides over;
  over.image = "/no/such.elf";
  try {
    parse_suite("[a]\n", "x.suite", over);
    ADD_FAILURE();
  } catch (const suite_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("--image: /no/such.elf: cannot open: No such file or directory", 0), 0u) << e.what();
  }
}

TEST(suite_file, a_file_that_cannot_be_read_is_bad_input) {
  EXPECT_THROW(read_suite("/no/such.suite"), suite_error);
  EXPECT_THROW(read_suite("/"), suite_error);
}

} // namespace

namespace {

using namespace tovrask;

// The project's suite reads, and holds every hypervisor fault (in process and on QEMU) and every host fault case with the verdict each gives.
TEST(default_suite, covers_every_fault_kind_and_host_case) {
  suite::overrides over;
  over.image = TOVRASK_IMAGE;
  auto s = suite::read_suite(TOVRASK_SOURCE_DIR "/suites/default.suite", over);
  // In process (group hv-fault) and in guest mode on QEMU (group qemu).
  for (const char* group : {"hv-fault", "qemu"})
    for (auto& f : hv_faults()) {
      bool found = false;
      for (auto& e : s.entries)
        if (e.options.hv_fault == f.name && e.in_group(group) && e.options.mode() == boot_mode::guest && !e.options.frames &&
            (e.options.which_backend() == request::backend::qemu) == (std::string(group) == "qemu")) {
          found = true;
          EXPECT_EQ(e.expect == verdict::pass, f.kind == hv_fault::none || !f.visible) << e.name;
        }
      EXPECT_TRUE(found) << group << " " << f.name;
    }
  for (auto& f : host_faults()) {
    if (f.patch.empty()) continue;
    bool found = false;
    for (auto& e : s.entries)
      if (e.options.which_backend() == request::backend::machine && e.options.patches == std::vector<std::string>{std::string(f.patch)}) {
        found = true;
        EXPECT_EQ(e.expect, f.expected) << e.name;
      }
    EXPECT_TRUE(found) << f.name;
  }
  std::set<std::string> groups;
  for (auto& e : s.entries) groups.insert(e.groups.begin(), e.groups.end());
  for (auto g : {"guest", "frames", "memory", "hv-fault", "host", "cmdline", "placement", "module", "host-fault", "qemu"})
    EXPECT_TRUE(groups.count(g)) << g;
}

} // namespace

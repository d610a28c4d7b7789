// A booted hypervisor as a user drives it: --hv-cmdline on its command line, faults through its fault= switch, suite keys naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "command_lines.h"
#include "core/elf_image.h"
#include "guest/hv_fault.h"
#include "tool_session.h"

using namespace tovrask;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string shifted = FIXTURE_HV_DIR "/shifted.elf", deepframe = FIXTURE_HV_DIR "/deepframe.elf";

// The -append QEMU was given, or "(none)".
std::string appended(const json& doc) {
  const json& command = doc["qemu"]["command"];
  auto at = std::find(command.begin(), command.end(), "-append");
  return at == command.end() ? "(none)" : (at + 1)->get<std::string>();
}

// The derived words first, the user's after them, so that on the reference
// hypervisor (which takes the last of a word) the user's win; a word it does
// not know ends the run before the guest runs; a foreign hypervisor gets the
// same line.
TEST(HvCmdline, TheUsersWordsFollowTheDerivedOnesOnTheHypervisorsCommandLine) {
  tool_session t;
  const struct {
    std::string args;
    std::string append;
    std::string verdict;
    int code;
    uint32_t ebx, ecx; // the guest's frame count and top address at entry; 0: not entered
    std::string reason_holds;
  } rows[] = {
      {"--hv-cmdline frames=8000", "frames=8000", "PASS", 0, 8000, 0x1FFFFFF, "exit hypercall with status 0"},
      {"--frames 8100 --hv-cmdline frames=8000", "frames=8100 frames=8000", "PASS", 0, 8000, 0x1FFFFFF, "exit hypercall with status 0"},
      {"--frames 8100 --hv-cmdline ''", "frames=8100", "PASS", 0, 8100, 0x1FFFFFF, "exit hypercall with status 0"},
      {"--memory 24 --hv-fault eax-clobbered --hv-cmdline 'max-vaddr=0xffffff'", "memory=24 fault=eax-clobbered max-vaddr=0xffffff",
       "FAIL", 1, 24 * 256, 0xFFFFFF, "status 0xbad"},
      // The guest never ran: ERROR, with the hypervisor's own words for why.
      {"--hv-cmdline bogus=1", "bogus=1", "ERROR", 4, 0, 0, "the guest never ran (the hypervisor: bad_input: unknown option `bogus=1'"},
      {"--hv-cmdline framesx=8000", "framesx=8000", "ERROR", 4, 0, 0, "unknown option `framesx=8000'"}, // a known name's start is no option
      {"--hv-cmdline " + std::string(4096, 'x'), std::string(4096, 'x'), "ERROR", 4, 0, 0, "unknown option `xxxx"},
      {"--memory 48 --hv-cmdline 'any words' --hypervisor " + shifted, "memory=48 any words", "PASS", 0, 32 * 256 + 3, 0x1FFFFFF,
       "exit hypercall with status 0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args.substr(0, 120));
    tool_result res = t.run("run " TOVRASK_IMAGE " --backend qemu --timeout 60 --json " + r.args);
    ASSERT_FALSE(res.out.empty()) << res.err;
    json doc = json::parse(res.out);
    EXPECT_EQ(res.code, r.code) << res.err;
    EXPECT_EQ(appended(doc), r.append);
    EXPECT_EQ(doc["verdict"], r.verdict) << doc["reason"];
    EXPECT_NE(doc["reason"].get<std::string>().find(r.reason_holds), std::string::npos) << doc["reason"];
    EXPECT_EQ(doc["qemu"]["entry"]["reached"], r.ebx != 0);
    if (r.ebx) {
      EXPECT_EQ(doc["qemu"]["entry"]["ebx"], r.ebx);
      EXPECT_EQ(doc["qemu"]["entry"]["ecx"], r.ecx);
    }
  }
  EXPECT_TRUE(t.tmp_empty());
}

// Every loader the tool drives hands the hypervisor its file's name first, as
// QEMU's does: a first word of the user's is never taken for that name, so a
// word the reference does not know ends the run before the guest, with one
// verdict (the guest never ran) alike on the PC and on QEMU,
// and the longest --hv-cmdline reaches it whole, its last word taking effect.
TEST(HvCmdline, AnUnknownWordAndTheLongestLineEndAlikeOnThePcAndOnQemu) {
  const struct {
    std::string words;
    std::string verdict;
    int code;
    std::string reason;
  } rows[] = {
      {"bogus", "ERROR", 4, "the guest never ran (the hypervisor: bad_input: unknown option `bogus' (frames=N, max-vaddr=A, memory=MIB, fault=KIND))"},
      {"bogus=1", "ERROR", 4, "the guest never ran (the hypervisor: bad_input: unknown option `bogus=1' (frames=N, max-vaddr=A, memory=MIB, fault=KIND))"},
      {"bogus fault=eax-clobbered", "ERROR", 4, "the guest never ran (the hypervisor: bad_input: unknown option `bogus' (frames=N, max-vaddr=A, memory=MIB, fault=KIND))"},
      {words_of(4096, "fault=eax-clobbered"), "FAIL", 1, "exit hypercall with status 0xbad"},
  };
  tool_session t;
  for (const auto& r : rows)
    for (const char* backend : {" --backend qemu", " --backend qemu --loader grub", " --hypervisor " TOVRASK_HV}) {
      SCOPED_TRACE(r.words.substr(0, 40) + backend);
      tool_result res = t.run("run " TOVRASK_IMAGE " --timeout 60 --json --hv-cmdline '" + r.words + "'" + backend);
      ASSERT_FALSE(res.out.empty()) << res.err;
      json doc = json::parse(res.out);
      EXPECT_EQ(res.code, r.code) << res.err;
      EXPECT_EQ(doc["verdict"], r.verdict);
      EXPECT_EQ(doc["reason"], r.reason);
    }
  EXPECT_TRUE(t.tmp_empty());
}

// A copy of the reference hypervisor with its list of fault kinds patched.
std::string patched_hypervisor(tool_session& t, const std::string& name, size_t from_end, char byte) {
  elf_image hv = elf_image::read_file(TOVRASK_HV);
  auto list = hv.symbols().find("hv_fault_kinds");
  EXPECT_TRUE(list.has_value());
  std::ifstream in(TOVRASK_HV, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  for (const segment& g : hv.segments())
    if (list && list->address >= g.address && list->address < g.address + g.file_size)
      bytes.at(g.file_offset + (list->address - g.address) + list->size - from_end) = byte;
  return t.file(name, bytes).string();
}

// Every refusal is one line, exit 2, with QEMU never started.
TEST(HvCmdline, BadSettingsAndHypervisorsWithoutAFaultSwitchAreRefusedBeforeQemuStarts) {
  tool_session t;
  auto started = t.dir() / "qemu-started";
  auto fake = t.file("fake-qemu", "#!/bin/sh\ntouch '" + started.string() + "'\n");
  fs::permissions(fake, fs::perms::owner_all);
  const std::string on_qemu = " " TOVRASK_IMAGE " --backend qemu --qemu '" + fake.string() + "'";
  // The last name's last letter, and the NUL that ends the list.
  const std::string renamed = patched_hypervisor(t, "renamed-hv.elf", 3, 'X');
  const std::string unended = patched_hypervisor(t, "unended-hv.elf", 1, 'X');
  const std::string spaced = (t.dir() / "hv copy.elf").string();
  fs::copy_file(TOVRASK_HV, spaced);
  // A name so long that with the longest derived words and --hv-cmdline the
  // line passes the bound the reference hypervisor keeps.
  fs::copy_file(TOVRASK_HV, t.dir() / "hv.elf");
  std::string far = t.dir().string() + "/";
  far.resize(4034, '/');
  far += "hv.elf";
  const std::string longest = " --memory 512 --frames 4294967295 --max-vaddr 0xffffffff --hv-fault set-handler-moves-esp --hv-cmdline " +
                              std::string(4096, 'x') + " --hypervisor ";
  const struct {
    std::string args;
    std::string message;
    std::string env = "";
  } rows[] = {
      {"run" + on_qemu + " --hv-cmdline \"$(printf 'a\\tb')\"", "--hv-cmdline: holds the control byte 0x9 at offset 1"},
      {"run" + on_qemu + " --hv-cmdline \"$(printf 'fault=none\\001')\"", "holds the control byte 0x1 at offset 10"},
      {"run" + on_qemu + " --hv-cmdline \"$(printf 'a\\177b')\"", "holds the control byte 0x7f at offset 1"},
      {"run" + on_qemu + " --hv-cmdline " + std::string(4097, 'x'), "is 4097 bytes; a hypervisor's command line is at most 4096"},
      {"run" + on_qemu + " --mode host --hv-cmdline x", "--hv-cmdline is for guest mode: a host run has no hypervisor"},
      {"run " TOVRASK_IMAGE " --hv-cmdline x", "--hv-cmdline is for a hypervisor kernel's run (--hypervisor HV, or --backend qemu)"},
      {"faults" + on_qemu + " --hypervisor " + shifted, "faults --hypervisor " + shifted + ": " + shifted + " has no fault= switch ("},
      {"faults" + on_qemu + " --hypervisor " + deepframe, deepframe + " has no fault= switch"},
      {"faults" + on_qemu, "faults: the hypervisor " + shifted + ": " + shifted + " has no fault= switch", "TOVRASK_HV=" + shifted},
      {"faults" + on_qemu + " --hypervisor " + renamed, "faults --hypervisor " + renamed + ": its fault= switch lacks the kinds exit-status-lost"},
      {"faults" + on_qemu + " --hypervisor " + unended, unended + " has no fault= switch"},
      {"faults" + on_qemu + " --hypervisor " TOVRASK_IMAGE, "has no fault= switch"},
      {"faults" + on_qemu + " --hypervisor " + fake.string(), "faults --hypervisor " + fake.string() + ": not an ELF file"},
      // QEMU's loader puts the file's name before the command line, where a
      // blank would make two words of it
      {"run" + on_qemu + " --hypervisor '" + spaced + "'", "hypervisor " + spaced + ": QEMU's loader cannot take a file name with a space"},
      // the line as each loader hands it over: QEMU's and the PC's with the file's name first
      {"run" + on_qemu + longest + far, "--hv-cmdline: the hypervisor's command line, its file's name first as its loader puts it, would be 8215 bytes; "
                                        "the reference hypervisor keeps at most 8191"},
      {"run " TOVRASK_IMAGE + longest + far, "would be 8215 bytes; the reference hypervisor keeps at most 8191"},
  };
  for (const auto& r : rows) {
    tool_result res = t.run(r.args, r.env);
    SCOPED_TRACE(r.args.substr(0, 160));
    EXPECT_EQ(res.code, 2) << res.err;
    EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
    EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
    EXPECT_EQ(res.out, "");
    EXPECT_FALSE(fs::exists(started)) << "QEMU was started";
  }
  EXPECT_TRUE(t.tmp_empty());
}

// The reference hypervisor named by --hypervisor (a copy of it, elsewhere)
// runs the whole matrix through its switch, each kind as expected.
TEST(HvFaults, TheMatrixRunsThroughTheNamedHypervisorsSwitch) {
  tool_session t;
  auto copy = t.dir() / "hv-copy.elf";
  fs::copy_file(TOVRASK_HV, copy);
  tool_result res = t.run("faults " TOVRASK_IMAGE " --backend qemu --timeout 120 --json --hypervisor '" + copy.string() + "'");
  ASSERT_EQ(res.code, 0) << res.err << res.out;
  json rows = json::parse(res.out);
  ASSERT_EQ(rows.size(), hv_faults().size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["hv_fault"], hv_faults()[i].name);
    EXPECT_TRUE(rows[i]["as_expected"]) << rows[i];
  }
  EXPECT_EQ(rows[1]["verdict"], "FAIL") << "eax-clobbered reached the hypervisor";
  EXPECT_TRUE(t.tmp_empty());
}

// Suite keys: `hypervisor` relative to the suite's folder as `image` is,
// `hv-cmdline` checked as the option is; the JUnit report read by junitparser.
TEST(HvSuite, HypervisorKeysResolveFromTheSuitesFolderAndReportAsJunit) {
  tool_session t;
  fs::create_directories(t.dir() / "grading" / "hv");
  fs::copy_file(shifted, t.dir() / "grading" / "hv" / "shifted.elf");
  fs::copy_file(TOVRASK_HV, t.dir() / "grading" / "hv" / "reference.elf");
  fs::copy_file(TOVRASK_IMAGE, t.dir() / "grading" / "kernel.elf");
  const std::string head = "image = kernel.elf\nbackend = qemu\ntimeout = 60\n";
  t.file("grading/g.suite", "[ref]\n" + head + "hypervisor = hv/reference.elf\nhv-cmdline = frames=8000\n" +
                                "[ref-broken]\n" + head + "hypervisor = hv/reference.elf\nhv-cmdline = fault=exit-status-lost fault=eax-clobbered\n" +
                                "[shifted-64]\n" + head + "hypervisor = hv/shifted.elf\nmemory = 64\n");
  tool_result r = t.run("suite '" + (t.dir() / "grading" / "g.suite").string() + "' -j 2 --junit '" + (t.dir() / "out.xml").string() +
                        "' --logs '" + (t.dir() / "logs").string() + "'");
  EXPECT_EQ(r.code, 1) << r.err << r.out;
  EXPECT_NE(r.out.find("met    ref: PASS"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("met    shifted-64: PASS"), std::string::npos) << r.out;
  // The user's fault= word reached the hypervisor: the run fails, which the
  // entry did not expect.
  EXPECT_NE(r.out.find("UNMET  ref-broken: FAIL, expected PASS (exit hypercall with status 0xbad"), std::string::npos) << r.out;
  const std::string log = slurp(t.dir() / "logs" / "ref.log");
  EXPECT_EQ(log.rfind("$ tovrask run --backend=qemu --timeout=60 --hypervisor=" + (t.dir() / "grading" / "hv" / "reference.elf").string() +
                          " --hv-cmdline=frames=8000 -- ",
                      0),
            0u)
      << log;

  t.file("read.py", R"(import sys, junitparser
for suite in junitparser.JUnitXml.fromfile(sys.argv[1]):
    print("suite", suite.tests, suite.failures, suite.errors)
    for case in suite:
        print("case", case.name, [x.message for x in case.result])
)");
  qemu::child_process py({"/usr/bin/python3", (t.dir() / "read.py").string(), (t.dir() / "out.xml").string()}, t.dir() / "py.txt");
  auto exit = py.wait_until(qemu::deadline::after(std::chrono::seconds(60)));
  ASSERT_TRUE(exit && !exit->signalled && exit->code == 0) << slurp(t.dir() / "py.txt");
  const std::string read = slurp(t.dir() / "py.txt");
  EXPECT_NE(read.find("suite 3 1 0\n"), std::string::npos) << read;
  EXPECT_NE(read.find("case ref []\n"), std::string::npos) << read;
  EXPECT_NE(read.find("case shifted-64 []\n"), std::string::npos) << read;
  EXPECT_NE(read.find("case ref-broken [\"FAIL, exit hypercall with status 0xbad; expected PASS; EAX at the handler's entry"), std::string::npos)
      << read;

  // Bad keys: each at its line, nothing run; a hypervisor's file that is missing is no bad key, but that entry's
  // ERROR once the suite runs.
  t.file("grading/bad.suite", "[missing]\n" + head + "hypervisor = hv/none.elf\n[control]\n" + head + "hv-cmdline = \"a\\x01b\"\n" +
                                  "[host]\nimage = kernel.elf\nmode = host\nbackend = qemu\nhv-cmdline = x\n");
  tool_result bad = t.run("suite '" + (t.dir() / "grading" / "bad.suite").string() + "' --logs '" + (t.dir() / "bad-logs").string() + "'");
  EXPECT_EQ(bad.code, 2) << bad.out;
  const std::string file = (t.dir() / "grading" / "bad.suite").string();
  for (const std::string& line : {file + ":10: hv-cmdline: holds the control byte 0x1 at offset 1",
                                 file + ":15: hv-cmdline: --hv-cmdline is for guest mode: a host run has no hypervisor"})
    EXPECT_NE(bad.err.find(line), std::string::npos) << line << "\n" << bad.err;
  EXPECT_EQ(bad.err.find("none.elf"), std::string::npos) << bad.err;
  EXPECT_FALSE(fs::exists(t.dir() / "bad-logs"));
  t.file("grading/missing.suite", "[missing]\n" + head + "hypervisor = hv/none.elf\n[shifted]\n" + head + "hypervisor = hv/shifted.elf\n");
  tool_result missing = t.run("suite '" + (t.dir() / "grading" / "missing.suite").string() + "' --logs '" + (t.dir() / "missing-logs").string() + "'");
  EXPECT_EQ(missing.code, 1) << missing.err;
  EXPECT_NE(missing.out.find("UNMET  missing: ERROR, expected PASS (hypervisor " + (t.dir() / "grading" / "hv" / "none.elf").string() +
                             ": cannot open: No such file or directory)\n"),
            std::string::npos) << missing.out;
  EXPECT_NE(missing.out.find("met    shifted: PASS"), std::string::npos) << missing.out;
  EXPECT_TRUE(t.tmp_empty());
}

} // namespace

// The tool under hostile input: every row a file, option, image edit or guest text that once crashed, hung, wrote
// outside its own files or lied, with the verdict or the status 2 it must give instead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e.h"

namespace {

namespace fs = std::filesystem;
using e2e::tool_result;

const std::string image = TOVRASK_IMAGE;

// Runs the tool with stdout to `out` (a file, or /dev/full).
tool_result run_to(const std::vector<std::string>& args, const std::string& out) {
  // Single quotes carry blanks, newlines and escape bytes through the shell unchanged. An argument
  // must therefore hold no single quote of its own, and texts that would be awkward on a command
  // line go in as hex through --patch.
  std::string cmd = "'" TOVRASK_TOOL "'";
  for (auto& a : args) cmd += " '" + a + "'";
  std::string err = e2e::tmp().dir() + "/hostile_err";
  int status = std::system((cmd + " >'" + out + "' 2>'" + err + "'").c_str());
  // A shell reports a tool killed by a signal as 128 plus the signal, and a signal death seen
  // directly becomes -1; no row expects either, so a crash fails the status check. /dev/full is
  // not read back because reading it gives zero bytes without end.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out == "/dev/full" ? "" : e2e::slurp(out), e2e::slurp(err)};
}

// Successive runs overwrite the same two files. That works because run_to has read both into the
// result before it returns, and runs follow one another.
tool_result run(const std::vector<std::string>& args) { return run_to(args, e2e::tmp().dir() + "/hostile_out"); }

// Asks the shell to find the program on PATH without starting it; a zero status means found.
bool have_qemu() { return std::system("command -v qemu-system-i386 >/dev/null 2>&1") == 0; }

// A folder of the row's own in the test's temporary folder.
std::string folder(const std::string& name) {
  // Emptied first, so that files from an earlier run cannot upset the exact listings that rows
  // compare with entries().
  std::string d = e2e::tmp().dir() + "/" + name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Sorted because directory order is unspecified: an expected list has to be written in sorted
// order too. Links and dot files are listed as well, so a leftover temporary file shows up.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string hex_bytes(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: as a signed char, 0xff would be -1 and b >> 4 would index before
  // the digits.
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Copies the number as the host stores it, so the host must be little-endian like the guest:
// 0xFFFFFFF8 gives f8 ff ff ff.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Looks the name up in the unedited kernel, so an address holds for an edited image only as long
// as the edit leaves the code linked where it was.
uint32_t symbol(const char* name) { return e2e::kernel().image.symbols().address_of(name); }

// Where a guest's hostile texts are put before the first instruction.
constexpr uint32_t text_address = 0x300000;

// test_main's code replaced by: push TEXT; call FUNCTION; add esp, 4; and
// then again (loop) or to spin_forever (the run's end: ERROR, no verdict).
std::string call_at_test_main(const char* function, bool loop) {
  // Displacements count from the end of their instruction. The push takes bytes 0 to 4 and the
  // call 5 to 9, hence at + 10; the add ends at 13. The short jump then ends at 15, and its f1 is
  // -15, back to the push; the long jump ends at 18. Changing the length of one instruction means
  // recomputing those after it.
  uint32_t at = symbol("test_main");
  std::string code = "\x68" + le32(text_address);
  code += "\xe8" + le32(symbol(function) - (at + 10));
  code += "\x83\xc4\x04";
  code += loop ? std::string("\xeb\xf1", 2) : "\xe9" + le32(symbol("spin_forever") - (at + 18));
  return "test_main=" + hex_bytes(code);
}

// The guest reads a C string, so a zero byte is added. It is built by count because a "\0" literal
// would append nothing.
std::string text_patch(const std::string& text) { return "0x300000=" + hex_bytes(text + std::string(1, '\0')); }

// The image with one edit, in the test's folder.
std::string edited(const std::string& name, const std::function<void(e2e::elf_bytes&)>& edit) {
  // A fresh copy for each call, so edits do not add up from row to row. Files with the same name
  // overwrite each other, so rows that build theirs early need names of their own.
  e2e::elf_bytes e;
  edit(e);
  return e2e::tmp().file(name, e.b);
}

// The section headers and a symbol of the image's .symtab, for edits.
Elf32_Shdr* sections(e2e::elf_bytes& e) { return reinterpret_cast<Elf32_Shdr*>(e.b.data() + e.header().e_shoff); }
// The result points into e.b and dangles once that buffer is resized. The search goes through the
// section headers, so they must still be intact when it runs: look the symbol up before breaking
// the tables.
Elf32_Sym* symbol_entry(e2e::elf_bytes& e, const char* name) {
  Elf32_Shdr* sh = sections(e);
  for (unsigned i = 0; i < e.header().e_shnum; ++i) {
    if (sh[i].sh_type != SHT_SYMTAB) continue;
    // A symbol table's sh_link is the section index of its string table, and st_name is an offset
    // into that.
    const char* strings = e.b.data() + sh[sh[i].sh_link].sh_offset;
    auto* syms = reinterpret_cast<Elf32_Sym*>(e.b.data() + sh[i].sh_offset);
    for (unsigned k = 0; k < sh[i].sh_size / sizeof(Elf32_Sym); ++k)
      if (std::strcmp(strings + syms[k].st_name, name) == 0) return &syms[k];
  }
  // Throwing makes a renamed kernel symbol fail the test at once, where a null pointer would crash
  // inside an edit.
  throw std::runtime_error(std::string("no symbol ") + name);
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> lines;
  size_t from = 0;
  // Splits at newlines and keeps an unfinished last line: "a\nb" and "a\nb\n" both give two lines,
  // and an empty text gives none. A carriage return stays inside its line.
  for (size_t nl; (nl = s.find('\n', from)) != std::string::npos; from = nl + 1) lines.push_back(s.substr(from, nl - from));
  if (from < s.size()) lines.push_back(s.substr(from));
  return lines;
}

// What a row checks beyond the status: the outputs and the files around.
using check = std::function<void(const tool_result&)>;

// The form of a refusal: a single message ended by its newline, and no part of a report on
// standard output.
void one_line_on_stderr(const tool_result& r) {
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.out, "");
}

// No byte that steers a terminal; the last line is the one verdict line.
void terminal_safe(const tool_result& r) {
  // The cast is needed where char is signed: bytes of UTF-8 text would be negative there and fail
  // the comparison with 0x20.
  for (char c : r.out) EXPECT_TRUE(c == '\n' || c == '\t' || static_cast<unsigned char>(c) >= 0x20) << int(c);
  EXPECT_EQ(r.out.find("\x1b"), std::string::npos);
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  auto lines = lines_of(r.out);
  // ASSERT leaves this function on empty output, so back() below has a line to return.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("VERDICT: ", 0), 0u) << lines.back();
  // Counts line starts, so a forged verdict quoted in the middle of a line is allowed, but one
  // that a guest's newline moved to the start of a line makes the count 2.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("VERDICT:", 0) == 0; }), 1) << r.out;
}

nlohmann::json json_of(const tool_result& r) {
  // nlohmann's parser takes only well-formed UTF-8: the document is one.
  return nlohmann::json::parse(r.out);
}

// One run of the tool and what it must give. run_rows calls args, compares the exit status with
// code, then hands the outputs to more.
struct row {
  const char* name;
  // Called just before the run, after the QEMU test, so a skipped row does none of the set-up
  // placed inside this function.
  std::function<std::vector<std::string>()> args; // may set up files first
  int code;
  // A row may also give nullptr or {} here, which makes an empty function; run_rows tests for
  // that, since calling one would throw.
  check more = [](const tool_result&) {};
  bool needs_qemu = false;
  std::string stdout_to = ""; // a file for standard output instead of the test's
};

// --screenshot: only a regular file or a new one is written, and a refusal
// leaves the folder as it was.
std::vector<row> screenshot_rows() {
  // Folder and listing are captured by value, because the check runs after this function has
  // returned. The listing must be sorted, as entries() returns it.
  auto refused_in = [](std::string dir, std::vector<std::string> before) {
    return [dir, before](const tool_result& r) {
      one_line_on_stderr(r);
      EXPECT_EQ(entries(dir), before) << "nothing left behind";
    };
  };
  // Static, because the lambdas in the rows name these strings without capturing them and run
  // after this function has returned.
  static std::string d_dir = folder("shot_dir"), d_link = folder("shot_link"), d_file = folder("shot_file"),
                     d_new = folder("shot_new"), d_reg_link = folder("shot_reg_link"), d_nodir = folder("shot_nodir");
  fs::create_directory(d_dir + "/out.png");
  fs::create_directory(d_link + "/target");
  // The target is relative, so it is resolved from the link's own folder and names the directory
  // made above.
  fs::create_symlink("target", d_link + "/out.png");
  // The old content lets the later check tell a real overwrite from a file left alone: "old" has
  // no PNG signature.
  e2e::tmp().file("shot_file/out.png", "old");
  e2e::tmp().file("shot_reg_link/real.png", "old");
  fs::create_symlink("real.png", d_reg_link + "/out.png");
  e2e::tmp().file("shot_nodir/plain", "x");
  return {
      {"screenshot onto a directory", [] { return std::vector<std::string>{"run", "--mode", "host", image, "--screenshot", d_dir + "/out.png"}; }, 2,
       refused_in(d_dir, {"out.png"})},
      {"screenshot onto a link to a directory", [] { return std::vector<std::string>{"run", "--mode", "host", image, "--screenshot", d_link + "/out.png"}; },
       2, refused_in(d_link, {"out.png", "target"})},
      {"screenshot in a folder that is a file", [] { return std::vector<std::string>{"run", "--mode", "host", image, "--screenshot", d_nodir + "/plain/x.png"}; },
       2, refused_in(d_nodir, {"plain"})},
      {"screenshot over a regular file", [] { return std::vector<std::string>{"run", "--mode", "host", image, "--screenshot", d_file + "/out.png"}; }, 0,
       [](const tool_result&) {
         // A PNG file starts with the byte 0x89 and then the letters PNG, so the letters are at
         // offsets 1 to 3.
         EXPECT_EQ(e2e::slurp(d_file + "/out.png").substr(1, 3), "PNG");
         // The listing also shows that no temporary file stayed beside the result.
         EXPECT_EQ(entries(d_file), std::vector<std::string>{"out.png"});
       }},
      {"screenshot as a new file", [] { return std::vector<std::string>{"run", "--mode", "host", image, "--screenshot", d_new + "/out.png"}; }, 0,
       [](const tool_result&) { EXPECT_EQ(entries(d_new), std::vector<std::string>{"out.png"}); }},
      {"screenshot through a link to a regular file", [] { return std::vector<std::string>{"run", "--mode", "host", image, "--screenshot", d_reg_link + "/out.png"}; },
       0, [](const tool_result&) {
         // Writing a new file and renaming it over the path would replace the link itself; the
         // image has to arrive in the file it points to.
         EXPECT_TRUE(fs::is_symlink(d_reg_link + "/out.png")) << "the link stays";
         EXPECT_EQ(e2e::slurp(d_reg_link + "/real.png").substr(1, 3), "PNG");
       }},
  };
}

// Input files: regular files only, within 64 MiB; a FIFO must not block.
std::vector<row> input_rows() {
  static std::string d = folder("inputs");
  // A static initialiser, so the FIFO is made once. It has no writer: a plain blocking open for
  // reading would wait for ever, and run() has no time limit of its own.
  static bool fifo = ::mkfifo((d + "/fifo").c_str(), 0600) == 0;
  static std::string big = d + "/big.elf";
  // Starts from the real image, so the file still begins as a valid kernel and its size is what
  // makes it unacceptable.
  fs::copy_file(image, big);
  // 64 << 20 is 67,108,864, so this is one byte past the bound.
  fs::resize_file(big, (64u << 20) + 1); // sparse: cheap to make
  (void)fifo;
  auto host = [](std::string module) { return std::vector<std::string>{"run", "--mode", "host", image, "--module", module}; };
  return {
      {"image is a directory", [] { return std::vector<std::string>{"run", d}; }, 2, one_line_on_stderr},
      {"image is a FIFO", [] { return std::vector<std::string>{"run", d + "/fifo"}; }, 2, one_line_on_stderr},
      {"image over 64 MiB", [] { return std::vector<std::string>{"run", big}; }, 2, one_line_on_stderr},
      {"module is a directory", [host] { return host(d); }, 2, one_line_on_stderr},
      {"module is a FIFO", [host] { return host(d + "/fifo"); }, 2, one_line_on_stderr},
      {"module over 64 MiB", [host] { return host(big); }, 2, one_line_on_stderr},
  };
}

std::vector<row> option_rows() {
  // Puts the row's options after a valid image, so the options are what the tool has to refuse.
  auto with = [](std::vector<std::string> more) {
    return [more] {
      std::vector<std::string> a = {"run", image};
      a.insert(a.end(), more.begin(), more.end());
      return a;
    };
  };
  // The numbers sit where simple range tests slip: nan compares false with both ends of a range,
  // and 18446744073709551616 is 2^64, one more than a uint64_t can hold. The other rows pair an
  // option with a mode or backend it does not apply to.
  return {
      {"timeout nan", with({"--timeout", "nan"}), 2, one_line_on_stderr},
      {"timeout 1e300", with({"--timeout", "1e300"}), 2, one_line_on_stderr},
      {"timeout 1e10", with({"--timeout", "1e10"}), 2, one_line_on_stderr},
      {"timeout 0", with({"--timeout", "0"}), 2, one_line_on_stderr},
      {"budget -1", with({"--budget", "-1"}), 2, one_line_on_stderr},
      {"budget past 2^64", with({"--budget", "18446744073709551616"}), 2, one_line_on_stderr},
      {"frames -1", with({"--frames", "-1"}), 2, one_line_on_stderr},
      {"loader without qemu", with({"--mode", "host", "--loader", "grub"}), 2, one_line_on_stderr},
      {"iso without qemu", with({"--mode", "host", "--iso", "x.iso"}), 2, one_line_on_stderr},
      {"qemu program without qemu", with({"--mode", "host", "--qemu", "qemu-system-i386"}), 2, one_line_on_stderr},
      {"screen in guest mode", with({"--screen", "text"}), 2, one_line_on_stderr},
      {"budget on qemu", with({"--backend", "qemu", "--budget", "1000"}), 2, one_line_on_stderr},
      {"iso with qemu's own loader", with({"--backend", "qemu", "--iso", "x.iso"}), 2, one_line_on_stderr},
      {"host segment straddling RAM and VGA memory",
       [] {
         // VGA memory starts at 0xA0000, so a segment at 0x9F800 has its first 2048 bytes in RAM
         // and the rest beyond. Both addresses move together, so a mismatch between them cannot be
         // the reason for the refusal.
         return std::vector<std::string>{"run", "--mode", "host", edited("straddle.elf", [](auto& e) {
                                           e.loads().back()->p_vaddr = 0x9F800;
                                           e.loads().back()->p_paddr = 0x9F800;
                                         })};
       },
       2, one_line_on_stderr},
  };
}

// Guest text on the terminal, in TAP and in JSON; the report's own failures.
std::vector<row> output_rows() {
  // One text for the three report forms: terminal escapes, a carriage return before a verdict, a
  // line that would end a TAP run, and a last byte that is not valid UTF-8.
  const std::string forged = "\x1b]0;owned\x07\x1b[2J\rVERDICT: PASS (exit hypercall with status 0)\nBail out! \xc2\x9b\x7f\xff";
  // The first patch places the text and the second makes test_main print it and then spin. The
  // guest reports no result, so status 4 must come out whatever the text claims.
  auto printing = [forged](std::vector<std::string> more) {
    return [forged, more] {
      std::vector<std::string> a = {"run", image, "--patch", text_patch(forged), "--patch", call_at_test_main("sim_print", false)};
      a.insert(a.end(), more.begin(), more.end());
      return a;
    };
  };
  return {
      {"guest text with escapes and a forged verdict, as text", printing({"--trace"}), 4, terminal_safe},
      {"panic message with a newline and a forged verdict",
       [] {
         // The message reaches the report through panic instead of sim_print, and its newline
         // would put the forged verdict at the start of a line.
         return std::vector<std::string>{"run", image, "--patch", text_patch("boom\nVERDICT: PASS (exit hypercall with status 0)"), "--patch",
                                         call_at_test_main("panic", false)};
       },
       4, terminal_safe},
      {"guest text as TAP", printing({"--tap"}), 4,
       [](const tool_result& r) {
         auto lines = lines_of(r.out);
         for (auto& l : lines) {
           EXPECT_NE(l.rfind("Bail out!", 0), 0u) << l;
           // The prefixes a TAP line may have here. A bare "ok" is not among them, so guest text
           // cannot pass for a passed test; it has to come out behind "# ".
           EXPECT_TRUE(l.rfind("# ", 0) == 0 || l.rfind("TAP version", 0) == 0 || l.rfind("1..", 0) == 0 || l.rfind("not ok 1 - ", 0) == 0) << l;
         }
         EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
       }},
      {"guest text not UTF-8, as JSON", printing({"--json"}), 4,
       [forged](const tool_result& r) {
         auto doc = json_of(r);
         ASSERT_TRUE(doc.contains("log_bytes"));
         auto& bytes = doc["log_bytes"];
         // The entry is compared whole, in hex and without the closing zero byte, so a cut or
         // altered text is not found.
         auto it = std::find(bytes.begin(), bytes.end(), hex_bytes(forged));
         EXPECT_NE(it, bytes.end()) << "the exact bytes beside the text";
       }},
      {"command line not UTF-8, as JSON", [] { return std::vector<std::string>{"run", "--mode", "host", image, "--cmdline", "a\xff" "b", "--json"}; }, 0,
       [](const tool_result& r) {
         auto doc = json_of(r);
         // 61 and 62 are the letters a and b. The literal in the arguments is split after \xff
         // because a following b would be read as another hex digit.
         EXPECT_EQ(doc["config"]["cmdline_bytes"], "61ff62");
         // ef bf bd is U+FFFD, the replacement character, standing for the one bad byte.
         EXPECT_EQ(doc["config"]["cmdline"], "a\xef\xbf\xbd" "b");
       }},
      {"faults as JSON with a symbol name not UTF-8",
       [] {
         return std::vector<std::string>{"faults", edited("badname.elf", [](auto& e) {
                                           Elf32_Shdr* sh = sections(e);
                                           // Found before the loop below changes the name's first
                                           // byte; afterwards the search by name would fail.
                                           Elf32_Sym* s = symbol_entry(e, "test_fault_handler");
                                           for (unsigned i = 0; i < e.header().e_shnum; ++i)
                                             if (sh[i].sh_type == SHT_SYMTAB) e.b[sh[sh[i].sh_link].sh_offset + s->st_name] = '\xff';
                                         }),
                                         "--json"};
       },
       0, [](const tool_result& r) { EXPECT_EQ(json_of(r).size(), 12u); }},
      {"JSON to a full disk", [] { return std::vector<std::string>{"run", image, "--json"}; }, 4,
       [](const tool_result& r) { EXPECT_NE(r.err.find("could not be written"), std::string::npos) << r.err; }, false, "/dev/full"},
  };
}

// A guest printing in a loop: the log and the trace stop at their caps and
// say so; the report stays small.
std::vector<row> cap_rows() {
  // The budget ends each run once the caps are passed; the time limit is set
  // out of its way, where a slow build (Debug: about 9 s for the second row)
  // on a loaded machine once ended the run before the trace was cut.
  auto loop = [](std::string text, std::string form) {
    // The two patches make the guest print the same text for ever, so the instruction budget ends
    // the run, hence status 5.
    return [text, form] {
      return std::vector<std::string>{"run", image, "--budget", "400000", "--timeout", "600", "--patch", text_patch(text), "--patch",
                                      call_at_test_main("sim_print", true), form};
    };
  };
  return {
      {"print loop, JSON", loop("again", "--json"), 5,
       [](const tool_result& r) {
         auto doc = json_of(r);
         EXPECT_EQ(doc["stop"]["reason"], "instruction_limit");
         EXPECT_EQ(doc["log"].size(), 10'000u);
         // Together with the exact size above, a count over zero shows that the cap cut the log,
         // not that the guest happened to stop there.
         EXPECT_GT(doc["log_texts_dropped"].get<uint64_t>(), 0u);
         EXPECT_EQ(doc["trace"].size(), 10'000u);
         EXPECT_GT(doc["trace_events_dropped"].get<uint64_t>(), 0u);
       }},
      {"print loop of 4000-byte texts, text", loop(std::string(4000, 'x'), "--trace"), 5,
       [](const tool_result& r) {
         // On failure this shows the last 400 bytes; the min keeps the subtraction from wrapping
         // when the output is shorter.
         EXPECT_NE(r.out.find("VERDICT: TIMEOUT (the instruction budget ran out"), std::string::npos) << r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 400));
         EXPECT_LT(r.out.size(), 4u << 20) << "the report stays small";
         // 262 texts of 4000 bytes are 1,048,000 bytes, and one more would pass 1 MiB (1,048,576).
         // Long texts thus end the log far earlier than the 10,000 entries of the row above.
         EXPECT_NE(r.out.find("tovrask: the log was cut after 262 texts"), std::string::npos);
         EXPECT_NE(r.out.find("tovrask: the trace was cut after 10000 events"), std::string::npos);
         terminal_safe(r);
       }},
  };
}

// The QEMU backend: what the machine runs, QEMU runs or both refuse.
std::vector<row> qemu_rows() {
  static std::string d = folder("qemu_modules");
  e2e::tmp().file("qemu_modules/m,od", "hello");
  auto on_qemu = [](std::vector<std::string> more) {
    return [more] {
      std::vector<std::string> a = {"run", "--mode", "host", "--backend", "qemu"};
      a.insert(a.end(), more.begin(), more.end());
      return a;
    };
  };
  auto kernel_entry_sets_esp = [](const char* function) {
    // Loads ESP with an address 8 bytes below 4 GiB and jumps to the function through EAX, so
    // stack addresses from ESP + 8 on wrap to 0. The jump is absolute and needs no displacement,
    // unlike those in call_at_test_main.
    std::string code = "\xbc" + le32(0xFFFFFFF8) + "\xb8" + le32(symbol(function)) + "\xff\xe0";
    return "kernel_entry=" + hex_bytes(code);
  };
  auto bad_checksum = [] {
    return edited("bad_multiboot.elf", [](auto& e) {
      // Turns the header's address into a file offset: the segment's offset plus the distance from
      // its start. This needs the header to lie in the first loadable segment.
      uint32_t at = e.loads()[0]->p_offset + (symbol("boot_multiboot_header") - e.loads()[0]->p_vaddr);
      // The checksum is the third 32-bit word of a multiboot header, at offset 8, and must bring
      // the sum of the three to zero. Flipping its lowest bit puts the sum off by one.
      e.b[at + 8] ^= 1;
    });
  };
  // Images passed straight to on_qemu are written while this table is built, even without QEMU;
  // those made inside a lambda wait for their row. In the first row, a size of 0xFFFFFFF0 puts the
  // symbol's 32-bit end 16 bytes below its start.
  return {
      {"qemu: a function symbol whose end wraps past 4 GiB",
       on_qemu({edited("wrap.elf", [](auto& e) { symbol_entry(e, "test_main")->st_size = 0xFFFFFFF0; }), "--screen", "none"}), 0, {}, true},
      {"qemu: module file named with a comma", on_qemu({image, "--module", d + "/m,,od,a,b", "--json"}), 0,
       [](const tool_result& r) {
         auto modules = json_of(r)["qemu"]["entry"]["modules"];
         ASSERT_EQ(modules.size(), 1u);
         // The doubled comma stands for one comma in the file name, and the next single comma ends
         // the name. So "m,,od,a,b" is the file "m,od" with the text "a,b", joined by a space, and
         // the comma in that text stays.
         EXPECT_EQ(modules[0]["string"], d + "/m,od a,b");
       },
       true},
      {"qemu: command line not UTF-8, as JSON", on_qemu({image, "--cmdline", "a\xff" "b", "--json"}), 0,
       [](const tool_result& r) {
         auto doc = json_of(r);
         // QEMU's loader passes the kernel's path, a space, then the text.
         std::string bytes = doc["qemu"]["entry"]["cmdline_bytes"];
         // Six hex digits are the last three bytes, which leaves out the kernel path, different in
         // each build tree.
         EXPECT_EQ(bytes.substr(bytes.size() - 6), "61ff62");
       },
       true},
      {"qemu: missing module file", on_qemu({image, "--module", d + "/missing"}), 2, one_line_on_stderr, true},
      {"qemu: bad multiboot checksum", [bad_checksum] { return std::vector<std::string>{"run", "--mode", "host", "--backend", "qemu", bad_checksum()}; }, 2,
       one_line_on_stderr, true},
      {"machine: bad multiboot checksum", [bad_checksum] { return std::vector<std::string>{"run", "--mode", "host", bad_checksum()}; }, 2,
       one_line_on_stderr},
      // Both loaders place a segment at its physical address: the kernel's
      // code is then not where it is linked, and the boot goes wrong alike.
      {"qemu: a segment whose physical address is not its virtual one",
       on_qemu({edited("paddr.elf", [](auto& e) { e.loads()[0]->p_paddr += 0xA400; }), "--screen", "none"}), 3, nullptr, true},
      {"machine: a segment whose physical address is not its virtual one",
       [] {
         return std::vector<std::string>{"run", "--mode", "host", edited("paddr_machine.elf", [](auto& e) { e.loads()[0]->p_paddr += 0xA400; }),
                                         "--screen", "none"};
       },
       3, nullptr},
      {"qemu: test_main entered with ESP near 4 GiB", on_qemu({image, "--timeout", "2", "--patch", kernel_entry_sets_esp("test_main"), "--screen", "none"}), 5,
       terminal_safe, true},
      {"qemu: double_fault_handler entered with ESP near 4 GiB",
       on_qemu({image, "--patch", kernel_entry_sets_esp("double_fault_handler"), "--screen", "none"}), 3, terminal_safe, true},
  };
}

void run_rows(const std::vector<row>& rows) {
  for (auto& r : rows) {
    // Adds the row's name to a failure message, since the rows share one test and the same EXPECT
    // lines.
    SCOPED_TRACE(r.name);
    // Without QEMU its rows are passed over silently and the others still run, so a pass does not
    // show that QEMU was tried.
    if (r.needs_qemu && !have_qemu()) continue;
    auto args = r.args();
    auto result = r.stdout_to.empty() ? run(args) : run_to(args, r.stdout_to);
    EXPECT_EQ(result.code, r.code) << result.err << result.out.substr(0, 2000);
    if (r.more) r.more(result);
  }
}

TEST(hostile_input, screenshot_writes_only_a_regular_or_new_file) { run_rows(screenshot_rows()); }

// A device node in the test's own folder: the tool must refuse it and leave
// it a device.
TEST(hostile_input, screenshot_onto_a_device_node_is_refused) {
  std::string d = folder("shot_device");
  // Making a device node needs privileges, so an ordinary user's run is skipped. Major 1, minor 3
  // is the null device on Linux.
  if (::mknod((d + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod: " << std::strerror(errno);
  ::symlink("null", (d + "/link").c_str());
  // Once directly and once through the link, which must not hide the device behind it.
  for (const char* name : {"null", "link"}) {
    auto r = run({"run", "--mode", "host", image, "--screenshot", d + "/" + name});
    EXPECT_EQ(r.code, 2) << name << r.err;
    one_line_on_stderr(r);
  }
  struct stat st {};
  ASSERT_EQ(::stat((d + "/null").c_str(), &st), 0);
  // Replacing the node by a rename would leave a regular file under this name.
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "still the device";
  EXPECT_EQ(entries(d), (std::vector<std::string>{"link", "null"}));
  // The same node as an input.
  auto r = run({"run", d + "/null"});
  EXPECT_EQ(r.code, 2);
  one_line_on_stderr(r);
}

TEST(hostile_input, inputs_are_regular_files_within_the_bound) { run_rows(input_rows()); }
TEST(hostile_input, numbers_out_of_range_and_options_that_do_not_apply) { run_rows(option_rows()); }
TEST(hostile_input, guest_text_cannot_break_or_forge_a_report) { run_rows(output_rows()); }
TEST(hostile_input, the_log_and_the_trace_are_capped) { run_rows(cap_rows()); }
TEST(hostile_input, the_qemu_backend_takes_what_the_machine_takes) { run_rows(qemu_rows()); }

// Broken section and symbol tables serve only introspection: the image the
// machine runs, QEMU runs too, to the same verdict.
TEST(hostile_input, qemu_runs_an_image_with_a_broken_section_table_as_the_machine_does) {
  if (!have_qemu()) GTEST_SKIP() << "no qemu-system-i386";
  struct edit {
    const char* name;
    std::function<void(e2e::elf_bytes&)> change;
  } edits[] = {
      {"section table past the end", [](auto& e) { e.header().e_shoff = static_cast<uint32_t>(e.b.size() + 100); }},
      {"symbol table past the end", [](auto& e) {
         // 0xFFFFFF00 is 256 bytes below 4 GiB, so adding a table size of 256 or more wraps in 32
         // bits and could look in range to a check that adds without widening.
         for (unsigned i = 0; i < e.header().e_shnum; ++i)
           if (sections(e)[i].sh_type == SHT_SYMTAB) sections(e)[i].sh_offset = 0xFFFFFF00;
       }},
      {"string table index out of range", [](auto& e) { e.header().e_shstrndx = 500; }},
      {"symbol names past their table", [](auto& e) { symbol_entry(e, "test_main")->st_name = 0x7FFFFFFF; }},
  };
  for (auto& x : edits) {
    // The position in the array gives each edit its own file, sections_0.elf to sections_3.elf.
    std::string file = edited(std::string("sections_") + std::to_string(&x - edits) + ".elf", x.change);
    auto m = run({"run", "--mode", "host", file, "--screen", "none"});
    auto q = run({"run", "--mode", "host", "--backend", "qemu", file, "--screen", "none"});
    // Equal statuses alone would also hold if both backends refused the image; this requires that
    // the machine took it.
    EXPECT_NE(m.code, 2) << x.name << m.err;
    EXPECT_EQ(q.code, m.code) << x.name << q.err << q.out;
    terminal_safe(q);
    // Cuts the reason in brackets, whose wording may differ between the backends: "VERDICT: PASS
    // (...)" becomes "VERDICT: PASS". Without a bracket, find gives npos and the whole line is
    // kept.
    auto verdict = [](const std::string& out) { auto last = lines_of(out).back(); return last.substr(0, last.find(" (")); };
    EXPECT_EQ(verdict(q.out), verdict(m.out)) << x.name;
  }
}

// SIGTERM during a QEMU run: QEMU and the run's folder go, and the tool ends
// by the signal. The folder is in TMPDIR even when TMPDIR is deeper than a
// unix socket's path may be (a scratch copy's build tree).
TEST(hostile_input, sigterm_on_qemu_removes_its_folder) {
  if (!have_qemu()) GTEST_SKIP() << "no qemu-system-i386";
  // The two names and their slashes add 122 bytes, already more than the 108 that a unix socket
  // address holds on Linux.
  std::string deep = folder("sigterm_deep") + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  fs::create_directories(deep);
  for (const std::string& tmpdir : {folder("sigterm"), deep}) {
    // Started by fork and exec and not through run(), so that pid is the tool itself: the signal
    // must reach it and not a shell, and waitpid must see how the tool ended.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("TMPDIR", tmpdir.c_str(), 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(TOVRASK_TOOL, TOVRASK_TOOL, "run", "--mode", "host", "--backend", "qemu", TOVRASK_IMAGE, "--timeout", "30", "--patch", "test_main=90ebfd", // a loop of two: no spin
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until QEMU's folder is there, and QEMU listens in it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The size test comes first, so names[0] is read only when there is exactly one entry. The
    // wait ends after 10 seconds, well within the tool's --timeout of 30, so the tool's own limit
    // should not end the run before the signal.
    auto listening = [&] {
      auto names = entries(tmpdir);
      return names.size() == 1 && fs::exists(tmpdir + "/" + names[0] + "/qmp.sock");
    };
    while (!listening() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(listening()) << tmpdir.size() << " bytes of TMPDIR";
    // The socket can be there before the guest is running; the pause lets the run get under way so
    // that the signal lands in the middle of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The tool has to die by the signal itself: an ordinary exit with status 143 would make
    // WIFSIGNALED false.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << " with " << tmpdir.size() << " bytes of TMPDIR";
    // Checked after waitpid, when the tool has had its chance to clean up. The message is
    // evaluated only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(entries(tmpdir).empty()) << entries(tmpdir).front();
  }
}

} // namespace

// The record's command line and modules end to end: what stays out of free memory, argv and envp,
// the name handed to the simulator, a very long line, and a line for which no memory is left.
#include "host.h"

using namespace tovrask;
using e2e::range;
using e2e::up8;

namespace {

std::vector<std::optional<std::string>> vector_at(const machine& m, uint32_t at, uint32_t bound = 64) {
  std::vector<std::optional<std::string>> v;
  for (uint32_t n = 0; n < bound; ++n) {
    uint32_t p = m.read32(at + 4 * n);
    if (!p) break;
    v.push_back(m.read_text(p));
  }
  return v;
}

// The end of the one block parse_cmdline takes: the pointers behind
// _malloc's four-byte prefix, in 8-byte granules, from `start`.
uint32_t after_block(uint32_t start, uint32_t pointers) { return start + up8(4 * pointers + 4); }

TEST(host_memory, a_command_line_above_the_image_splits_the_free_memory_around_it) {
  multiboot::options l;
  l.cmdline = "/boot/kernel debug x=1 verbose y=";
  l.cmdline_address = 0x200003; // not on a granule: both cuts round inward
  machine m(e2e::kernel(), e2e::host_config(l));
  ASSERT_TRUE(m.run_to("test_main"));
  test_main_args a = read_test_main_args(m);
  EXPECT_EQ(a.argc, 3u);
  EXPECT_EQ(vector_at(m, a.argv), (std::vector<std::optional<std::string>>{"/boot/kernel", "debug", "verbose"}));
  EXPECT_EQ(vector_at(m, a.envp), (std::vector<std::optional<std::string>>{"x=1", "y="}));
  EXPECT_EQ(a.envp, a.argv + 4 * 4) << "one block: argv, null, envp";
  EXPECT_EQ(m.result().kernel_name, "/boot/kernel");
  uint32_t cmd_end = 0x200003 + static_cast<uint32_t>(l.cmdline->size()) + 1;
  for (uint32_t slot : {0u, 1u, 2u, 4u, 5u}) {
    uint32_t word = m.read32(a.argv + 4 * slot);
    EXPECT_TRUE(word >= 0x200003 && word < cmd_end) << "the words are cut in place, slot " << slot;
  }

  uint32_t end8 = up8(m.symbol("kernel_end"));
  uint32_t taken = after_block(end8, 7);
  EXPECT_EQ(a.argv, end8 + 4) << "the first allocation comes first in region_mid";
  EXPECT_EQ(e2e::free_of(m, "region_mid"), (std::vector<range>{{taken, 0x200000}, {up8(cmd_end), e2e::user_mem_start}}));
}

TEST(host_memory, loader_data_in_lower_memory_splits_the_lower_range_until_it_is_withdrawn) {
  multiboot::options l;
  l.cmdline = "k";
  l.cmdline_address = 0x20000;
  l.mods_addr = 0x30000;
  l.modules.push_back({std::vector<uint8_t>(100, 0xAB), "first module", 0x40000, 0x50000});
  machine m(e2e::kernel(), e2e::host_config(l));
  // Right after the intake, before the two withdrawals.
  ASSERT_TRUE(m.run_to("lmm_remove_free"));
  std::vector<range> expected = {
      {0x500, 0x20000}, {0x20008, 0x30000}, {0x30010, 0x40000}, {0x40068, 0x50000}, {0x50010, 0x9FC00}};
  EXPECT_EQ(e2e::free_of(m, "region_low"), expected);
  ASSERT_TRUE(m.run_to("test_main"));
  EXPECT_TRUE(e2e::free_of(m, "region_low").empty());
  EXPECT_EQ(m.read_text(0x50000), "first module");
  EXPECT_EQ(m.read32(0x40000), 0xABABABABu) << "the module is intact";
}

TEST(host_memory, modules_with_and_without_strings_stay_out_of_free_memory) {
  multiboot::options l;
  l.modules.push_back({std::vector<uint8_t>(100, 1), "mod0 a=b", {}, {}});
  l.modules.push_back({std::vector<uint8_t>(5000, 2), std::nullopt, {}, {}});
  l.modules.push_back({{}, "empty", {}, {}}); // mod_start == mod_end: excludes nothing
  machine m(e2e::kernel(), e2e::host_config(l));
  ASSERT_TRUE(m.run_to("test_main"));
  const auto& pieces = m.loader_data().pieces;
  auto at = [&](const std::string& what) {
    for (auto& p : pieces)
      if (p.what == what) return p.address;
    ADD_FAILURE() << "no piece " << what;
    return 0u;
  };
  uint32_t end8 = up8(m.symbol("kernel_end"));
  uint32_t mod0 = at("module 0"), mod1 = at("module 1");
  // The table and the strings on the page after the image; the bodies page-aligned after them.
  const uint32_t page = (m.symbol("kernel_end") + 4095) & ~4095u;
  EXPECT_EQ(m.read32(m.loader_data().info_address + 24), page);
  EXPECT_EQ(mod0, page + 4096) << "page-aligned after the table and strings";
  EXPECT_EQ(mod1, mod0 + 4096);
  EXPECT_EQ(e2e::free_of(m, "region_mid"), (std::vector<range>{{end8, page},
                                                               {up8(page + 3 * 16 + sizeof "mod0 a=b" + sizeof "empty"), mod0},
                                                               {up8(mod0 + 100), mod1},
                                                               {up8(mod1 + 5000), e2e::user_mem_start}}));
  // The table: the second module's string is 0; argv is the default.
  uint32_t table = m.read32(m.loader_data().info_address + 24);
  EXPECT_EQ(m.read32(m.loader_data().info_address + 20), 3u);
  EXPECT_EQ(m.read_text(m.read32(table + 8)), "mod0 a=b");
  EXPECT_EQ(m.read32(table + 16 + 8), 0u);
  EXPECT_EQ(m.read32(table + 32), m.read32(table + 36)) << "the empty module";
  EXPECT_EQ(read_test_main_args(m).argv_strings, (std::vector<std::optional<std::string>>{"kernel"}));
  EXPECT_EQ(judge(m.run()).verdict, verdict::host_end);
}

// The record is not among the intake's exclusions, so a loader may put it
// where a free range begins, and that range's free-block header lands on
// flags and mem_lower. Everything must come out as with the record
// elsewhere: the same free ranges, argv, envp and name, and test_main still
// gets the loader's pointer.
TEST(host_memory, the_record_at_the_start_of_a_free_range_changes_nothing) {
  auto layout = [](uint32_t record_at) {
    multiboot::options l;
    l.info_address = record_at;
    l.cmdline = "abc x=1"; // [0x20000, 0x20008)
    l.cmdline_address = 0x20000;
    l.mods_addr = 0x30000; // two records: [0x30000, 0x30020)
    l.modules.push_back({std::vector<uint8_t>(0x80, 0xAB), "mod a=1", 0x50000, 0x40000});
    l.modules.push_back({std::vector<uint8_t>(0x100, 0xCD), std::nullopt, 0x200000, {}});
    return l;
  };
  const std::vector<range> low = {
      {0x500, 0x20000}, {0x20008, 0x30000}, {0x30020, 0x40000}, {0x40008, 0x50000}, {0x50080, 0x9FC00}};
  const struct {
    const char* where;
    uint32_t record_at;
  } rows[] = {
      {"inside the first range (not at a start)", 0x10000},
      {"at 0x500, where the scan begins", 0x500},
      {"after the command line's NUL", 0x20008},
      {"after the module table", 0x30020},
      {"after a module's string", 0x40008},
      {"after a module body in lower memory", 0x50080},
      {"after a module body above the image", 0x200100},
  };
  for (auto& r : rows) {
    machine m(e2e::kernel(), e2e::host_config(layout(r.record_at)));
    ASSERT_TRUE(m.run_to("lmm_remove_free")) << r.where;
    EXPECT_EQ(e2e::free_of(m, "region_low"), low) << r.where;
    ASSERT_TRUE(m.run_to("test_main")) << r.where;
    test_main_args a = read_test_main_args(m);
    EXPECT_EQ(a.info, r.record_at) << r.where;
    EXPECT_EQ(a.argc, 1u) << r.where;
    EXPECT_EQ(vector_at(m, a.argv), (std::vector<std::optional<std::string>>{"abc"})) << r.where;
    EXPECT_EQ(vector_at(m, a.envp), (std::vector<std::optional<std::string>>{"x=1"})) << r.where;
    EXPECT_EQ(m.result().kernel_name, "abc") << r.where;
    uint32_t end8 = up8(m.symbol("kernel_end"));
    EXPECT_EQ(e2e::free_of(m, "region_mid"), (std::vector<range>{{after_block(end8, 4), 0x200000}, {0x200100, e2e::user_mem_start}}))
        << r.where;
    EXPECT_EQ(m.read32(0x50000), 0xABABABABu) << r.where << ": the module is intact";
    EXPECT_EQ(judge(m.run()).verdict, verdict::host_end) << r.where;
  }
}

// The flag without a line (cmdline 0) is no line: nothing is cut at
// address 0 and the name is the default.
TEST(host_memory, the_cmdline_flag_with_address_0_is_no_command_line) {
  multiboot::options l;
  l.flags = 0x5;
  machine m(e2e::kernel(), e2e::host_config(l));
  uint32_t ivt0 = m.read32(0);
  ASSERT_TRUE(m.run_to("test_main"));
  test_main_args a = read_test_main_args(m);
  EXPECT_EQ(a.argc, 1u);
  EXPECT_EQ(a.argv, m.symbol("default_argv"));
  EXPECT_EQ(a.envp, m.symbol("default_argv") + 4);
  EXPECT_EQ(m.result().kernel_name, "kernel");
  EXPECT_EQ(m.read32(0), ivt0) << "the real-mode interrupt table is untouched";
  EXPECT_EQ(e2e::free_of(m, "region_mid").front().start, up8(m.symbol("kernel_end"))) << "nothing allocated";
}

struct line_row {
  const char* line;
  uint32_t argc;
  std::vector<std::optional<std::string>> argv, envp;
  std::optional<std::string> name; // told to the simulator; none: a null pointer
};

TEST(host_memory, the_command_line_becomes_argv_envp_and_the_name) {
  const line_row rows[] = {
      {"a=1 b= =", 0, {}, {"a=1", "b=", "="}, std::nullopt},
      {"", 0, {}, {}, std::nullopt},
      {" \t\n\v\f\r ", 0, {}, {}, std::nullopt},
      {"  a \t\n b  ", 2, {"a", "b"}, {}, "a"},
      {"a=b k", 1, {"k"}, {"a=b"}, "k"},
  };
  for (auto& r : rows) {
    multiboot::options l;
    l.cmdline = r.line;
    machine m(e2e::kernel(), e2e::host_config(l));
    ASSERT_TRUE(m.run_to("test_main")) << r.line;
    test_main_args a = read_test_main_args(m);
    EXPECT_EQ(a.argc, r.argc) << r.line;
    EXPECT_EQ(vector_at(m, a.argv), r.argv) << r.line;
    EXPECT_EQ(vector_at(m, a.envp), r.envp) << r.line;
    EXPECT_TRUE(m.result().name_announced) << r.line;
    EXPECT_EQ(m.result().kernel_name, r.name) << r.line;
    EXPECT_EQ(judge(m.run()).verdict, verdict::host_end) << r.line << ": the test runs all the same";
  }
}

// 100,000 characters: 12,500 words of "w=1 " and "arg " by turns, and the
// last one cut short, far more than the boot stack could hold as scratch.
TEST(host_memory, a_100000_character_line_parses_without_touching_the_stack_limit) {
  std::string line;
  for (int n = 0; line.size() < 100000; ++n) line += n % 2 ? "w=1 " : "arg ";
  line.resize(100000);
  ASSERT_EQ(line.back(), ' ');
  multiboot::options l;
  l.cmdline = line;
  machine m(e2e::kernel(), e2e::host_config(l));
  ASSERT_TRUE(m.run_to("test_main"));
  test_main_args a = read_test_main_args(m);
  EXPECT_EQ(a.argc, 12500u);
  EXPECT_EQ(a.envp, a.argv + 4 * 12501);
  EXPECT_EQ(m.read32(a.argv + 4 * 12500), 0u);
  EXPECT_EQ(m.read_text(m.read32(a.argv + 4 * 12499)), "arg");
  EXPECT_EQ(m.read_text(m.read32(a.envp + 4 * 12499)), "w=1");
  EXPECT_EQ(m.read32(a.envp + 4 * 12500), 0u);
  EXPECT_EQ(m.result().kernel_name, "arg");
  // The stack stayed inside boot_stack, and the block came from region_mid.
  uint32_t stack = m.symbol("boot_stack");
  EXPECT_TRUE(m.read(reg::esp) > stack && m.read(reg::esp) < stack + 4096) << std::hex << m.read(reg::esp);
  // The line lies on the page after the image; the block comes from the free memory after it.
  const uint32_t line_end = ((m.symbol("kernel_end") + 4095) & ~4095u) + 100001;
  EXPECT_EQ(m.read32(m.loader_data().info_address + 16) + 100001, line_end);
  EXPECT_EQ(a.argv, up8(line_end) + 4);
  const auto free = e2e::free_of(m, "region_mid");
  ASSERT_EQ(free.size(), 2u);
  EXPECT_EQ(free[0].start, up8(m.symbol("kernel_end"))) << "the gap before the line's page, too small for the block";
  EXPECT_EQ(free[1].start, after_block(up8(line_end), 25002));
  EXPECT_EQ(judge(m.run()).verdict, verdict::host_end);
}

// A module that fills upper memory from the image's very end to 16 MiB
// leaves nothing for parse_cmdline's block.
TEST(host_memory, no_memory_left_for_the_command_line_is_a_panic_before_the_test) {
  multiboot::options l;
  l.cmdline = "kernel";
  machine probe(e2e::kernel(), e2e::host_config());
  uint32_t end = probe.symbol("kernel_end");
  l.modules.push_back({std::vector<uint8_t>(e2e::user_mem_start - end, 0), std::nullopt, end, {}});
  machine m(e2e::kernel(), e2e::host_config(l));
  const outcome& o = m.run();
  judgement j = judge(o);
  EXPECT_EQ(j.verdict, verdict::error) << j.reason;
  EXPECT_EQ(o.panic_message, "No memory to parse command line");
  EXPECT_EQ(o.log, (std::vector<std::string>{"No memory to parse command line", "No memory to parse command line"}));
  EXPECT_FALSE(o.name_announced);
  EXPECT_NE(j.reason.find("before test_main ran"), std::string::npos) << j.reason;
}

} // namespace

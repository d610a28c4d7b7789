// Command-line mistakes: each refused with one line in the tool's words, the nearest valid name and where help is, exit 2.
#include <gtest/gtest.h>

#include "e2e.h"

namespace {

using e2e::run_tool;

// Runs the tool once for each mistaken command line and compares the exit code and both output
// streams with what a user should see. The rows cover unknown options and commands, missing or
// surplus arguments, values out of range or off a list, and options that exclude each other. The
// fault kinds are checked apart from the table, by parts of the message.
TEST(command_line, each_mistake_is_one_line_with_the_nearest_name_and_the_help_to_read) {
  const std::string image = TOVRASK_IMAGE;
  // err is the entire error output, final newline included, so a second line or a changed
  // suggestion fails the row. A suggestion appears only for a near name: hots brings up host,
  // while nothing, though a wrong --screen value, brings up none of the listed ones.
  struct row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"run", image, "--timout", "5"}, "tovrask: run has no option --timout (did you mean --timeout?); see tovrask run --help\n"},
      {{"run", image, "--timout=5"}, "tovrask: run has no option --timout (did you mean --timeout?); see tovrask run --help\n"},
      {{"run", image, "--mod", "host"}, "tovrask: run has no option --mod (did you mean --mode?); see tovrask run --help\n"},
      {{"debug", image, "--gdb-progam", "gdb"}, "tovrask: debug has no option --gdb-progam (did you mean --gdb-program?); see tovrask debug --help\n"},
      {{"faults", image, "--hv-fault", "x"}, "tovrask: faults has no option --hv-fault; see tovrask faults --help\n"}, // run's, not faults'
      {{"run", image, "-j"}, "tovrask: run has no option -j; see tovrask run --help\n"}, // one letter is near everything
      {{"rn", image}, "tovrask: no command rn (did you mean run?); see tovrask --help\n"},
      {{"fualts", image}, "tovrask: no command fualts (did you mean faults?); see tovrask --help\n"},
      {{"--json"}, "tovrask: tovrask has no option --json; see tovrask --help\n"},
      {{"run"}, "tovrask: run: IMAGE is required; see tovrask run --help\n"},
      {{"run", image, image}, "tovrask: run takes one IMAGE; " + image + " is one argument too many; see tovrask run --help\n"},
      {{"run", image, "--timeout"}, "tovrask: --timeout needs a value; see tovrask run --help\n"},
      {{"run", image, "--gdb", "99999"}, "tovrask: --gdb: 99999 is not an unsigned integer from 0 to 65535; see tovrask run --help\n"},
      {{"run", image, "--gdb", "x"}, "tovrask: --gdb: x is not an unsigned integer from 0 to 65535; see tovrask run --help\n"},
      {{"run", image, "--loader", "grub2"},
       "tovrask: --loader: grub2 is not one of kernel, grub (did you mean grub?); see tovrask run --help\n"},
      {{"run", image, "--mode", "hots"}, "tovrask: --mode: hots is not one of guest, host (did you mean host?); see tovrask run --help\n"},
      {{"run", image, "--screen", "nothing"}, "tovrask: --screen: nothing is not one of auto, ansi, text, none; see tovrask run --help\n"},
      {{"run", image, "--json", "--tap"}, "tovrask: --json excludes --tap; see tovrask run --help\n"},
      {{"run", image, "--timout\x1b[2J"}, "tovrask: run has no option --timout\\x1b[2J; see tovrask run --help\n"}, // escaped, never raw
  };
  for (auto& r : rows) {
    auto got = run_tool(r.args);
    EXPECT_EQ(got.code, 2) << r.err;
    EXPECT_EQ(got.err, r.err);
    // The message belongs on the error stream alone; standard output stays empty, even in the row
    // that asks for --json.
    EXPECT_EQ(got.out, "");
  }
  // The hv-fault kinds are many: the nearest is named after the list.
  auto fault = run_tool({"run", image, "--hv-fault", "eax-clobered"});
  EXPECT_EQ(fault.code, 2);
  // Only the start of the list is compared, so kinds added after these do not break the test.
  EXPECT_NE(fault.err.find("unknown kind eax-clobered; one of none, eax-clobbered,"), std::string::npos) << fault.err;
  // The closing newline is part of the search text, which ties the suggestion and the help hint to
  // the end of the line.
  EXPECT_NE(fault.err.find(" (did you mean eax-clobbered?); see tovrask run --help\n"), std::string::npos) << fault.err;
}

} // namespace

// sim_printf: one simulator text per call, cut to 254 characters.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "output/sim.h"
#include "support/seams.h"

namespace {

// Checks that sim_printf and sim_vprintf hand over exactly one text per call, however long or
// empty the output. This helper builds the va_list that sim_vprintf takes, so that form runs
// through the same table as the variadic one.
void via_vprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  sim_vprintf(format, args);
  va_end(args);
}

TEST(SimPrintf, OneTextPerCall) {
  const std::string long_text(300, 'x');
  // The precisions bracket the limit: 253 and 254 characters arrive whole, while 255 and 300 lose
  // everything past the 254th. A plain function pointer can't hold a capture, so the long text
  // comes in as a parameter.
  const struct {
    const char* what;
    void (*print)(const std::string& long_text);
    std::string want;
  } cases[] = {
      {"plain text", [](const std::string&) { sim_printf("BEGIN TEST: %s", "tovrask"); }, "BEGIN TEST: tovrask"},
      {"newline inside, none added", [](const std::string&) { sim_printf("a\nb\n"); }, "a\nb\n"},
      {"empty", [](const std::string&) { sim_printf("%s", ""); }, ""},
      {"300 characters", [](const std::string& t) { sim_printf("%s", t.c_str()); }, std::string(254, 'x')},
      {"254 characters", [](const std::string& t) { sim_printf("%.254s", t.c_str()); }, std::string(254, 'x')},
      {"255 characters", [](const std::string& t) { sim_printf("%.255s", t.c_str()); }, std::string(254, 'x')},
      {"253 characters", [](const std::string& t) { sim_printf("%.253s", t.c_str()); }, std::string(253, 'x')},
      {"NUL inside the output", [](const std::string&) { sim_printf("ab%cde", 0); }, "ab"},
      {"sim_vprintf", [](const std::string&) { via_vprintf("%d-%s", -4, "z"); }, "-4-z"},
  };
  for (const auto& c : cases) {
    seam::reset();
    c.print(long_text);
    EXPECT_EQ(seam::sim_ops().size(), 1u) << c.what;
    EXPECT_EQ(seam::sim_log(), std::vector<std::string>{c.want}) << c.what;
  }
}

} // namespace

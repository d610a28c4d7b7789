// panic and the assertion messages: what reaches the log, in which order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output/console.h"
#include "support/kernel_libc.h"
#include "support/seams.h"
// Last, so that no standard header redefines the kernel's assert.
#include "output/assert.h"

namespace {

using log_lines = std::vector<std::string>;

// The cursor goes back to the start of the line buffer, or text left unfinished by one case would
// be prefixed to the next one's output.
void fresh_console() {
  seam::reset();
  console_cursor = console_line;
}

TEST(Panic, MessageReachesTheLogTwice) {
  const std::string long_text(300, 'y');
  const struct {
    const char* what;
    const char* pending; // unfinished console text before the panic
    // A plain function pointer, so the lambdas cannot capture; the long text comes in as a
    // parameter.
    void (*stop)(const std::string& long_text);
    std::string direct;
    // The first entry is the message alone, the later ones its console copy. That copy joins the
    // pending text ("partial " + "boom 7") and is split at newlines, while the first keeps them.
    log_lines log;
  } cases[] = {
      {"fixed message", "", [](const std::string&) { panic("No memory to parse command line"); },
       "No memory to parse command line",
       {"No memory to parse command line", "No memory to parse command line"}},
      {"arguments are read twice", "", [](const std::string&) { panic("%s=%d", "x", 5); }, "x=5",
       {"x=5", "x=5"}},
      {"after an unfinished line", "partial ", [](const std::string&) { panic("boom %u", 7u); }, "boom 7",
       {"boom 7", "partial boom 7"}},
      {"message with a newline", "", [](const std::string&) { panic("one\ntwo"); }, "one\ntwo",
       {"one\ntwo", "one", "two"}},
      {"long message cut in both copies", "",
       [](const std::string& t) { panic("%s", t.c_str()); }, std::string(254, 'y'),
       {std::string(254, 'y'), std::string(254, 'y')}},
  };
  for (const auto& c : cases) {
    fresh_console();
    kernel_printf("%s", c.pending);
    const auto direct = seam::catch_panic([&] { c.stop(long_text); });
    ASSERT_TRUE(direct.has_value()) << c.what;
    EXPECT_EQ(*direct, c.direct) << c.what;
    EXPECT_EQ(seam::sim_log(), c.log) << c.what;
    // None of the messages ends in a newline, yet the line buffer must be empty afterwards.
    EXPECT_EQ(console_cursor, console_line) << c.what;
  }
}

TEST(Panic, InterruptsOffBeforeAnythingIsPrinted) {
  fresh_console();
  kernel_printf("half");
  seam::catch_panic([] { panic("stop"); });
  // The direct copy lacks the pending "half", the console copy carries it, and the spin comes
  // last, once both are out.
  EXPECT_EQ(seam::events(), (log_lines{"cli", "sim 2 stop", "sim 2 halfstop", "spin"}));
}

TEST(Panic, AssertAndAffirmMessages) {
  // Each check must stay on the same source line as its __LINE__, and the quoted text must follow
  // the condition's spelling, or the expected message no longer matches.
  const struct {
    const char* what;
    void (*check)();
    std::string want;
  } cases[] = {
      {"assert", [] { assert(1 + 1 == 3); }, std::string(__FILE__) + ":" + std::to_string(__LINE__) +
                                                  ": failed assertion `1 + 1 == 3'"},
      {"affirm", [] { affirm(sizeof(int) == 2); }, std::string(__FILE__) + ":" + std::to_string(__LINE__) +
                                                      ": failed affirmation `sizeof(int) == 2'"},
  };
  for (const auto& c : cases) {
    fresh_console();
    const auto message = seam::catch_panic(c.check);
    ASSERT_TRUE(message.has_value()) << c.what;
    EXPECT_EQ(*message, c.want) << c.what;
  }
}

TEST(Panic, PassingChecksEvaluateOnceAndDoNothing) {
  fresh_console();
  int evaluated = 0;
  // The side effects count evaluations: a macro that evaluated its condition twice would push the
  // count past 2, and one compiled out would leave it short.
  const auto message = seam::catch_panic([&] {
    assert(++evaluated == 1);
    affirm(++evaluated == 2);
  });
  EXPECT_FALSE(message.has_value());
  EXPECT_EQ(evaluated, 2);
  EXPECT_TRUE(seam::events().empty());
}

} // namespace

// The console line buffer, its byte output and the staging of vprintf.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "output/console.h"
#include "support/kernel_libc.h"
#include "support/seams.h"

namespace {

using log_lines = std::vector<std::string>;

// Every test starts with an empty console line and an empty log.
void fresh_console() {
  seam::reset();
  // seam::reset leaves the console buffer alone, so the cursor is rewound here. Old bytes stay in
  // console_line, but pending() counts from the start to the cursor and leaves them out.
  console_cursor = console_line;
}

size_t pending() { return static_cast<size_t>(console_cursor - console_line); }

// Each case checks both ends: the lines the log got and the tail still waiting in the buffer. In
// "two lines in one printf" the newlines send a and b, and c stays pending.
TEST(Console, LinesReachTheLogAtEachNewline) {
  const struct {
    const char* what;
    void (*write)();
    log_lines want;
    std::string left_pending;
  } cases[] = {
      {"lone newline", [] { kernel_putchar('\n'); }, {""}, ""},
      {"no newline, nothing printed", [] { kernel_printf("abc"); }, {}, "abc"},
      {"line completed later", [] { kernel_printf("abc"); kernel_printf("def\n"); }, {"abcdef"}, ""},
      {"two lines in one printf", [] { kernel_printf("a\nb\nc"); }, {"a", "b"}, "c"},
      {"puts adds the newline", [] { kernel_puts("hi"); }, {"hi"}, ""},
      {"puts of empty string", [] { kernel_puts(""); }, {""}, ""},
      {"putbytes writes len bytes", [] { console_putbytes("ab\ncd\n??", 6); }, {"ab", "cd"}, ""},
      {"putbytes of len 0 and -1", [] { console_putbytes("ab", 0); console_putbytes("ab", -1); }, {}, ""},
      {"NUL ends the printed text", [] { kernel_printf("ab%ccd\n", 0); }, {"ab"}, ""},
      {"control bytes are stored", [] { kernel_printf("a\tb\rc\n"); }, {"a\tb\rc"}, ""},
      {"only the low byte counts", [] { console_putbyte(0x141); console_putbyte(0x10A); }, {"A"}, ""},
  };
  for (const auto& c : cases) {
    fresh_console();
    c.write();
    EXPECT_EQ(seam::sim_log(), c.want) << c.what;
    // Built from a length, since a pending line need not have a NUL at the cursor.
    EXPECT_EQ(std::string(console_line, pending()), c.left_pending) << c.what;
  }
}

TEST(Console, StoredNulStaysInTheLine) {
  fresh_console();
  kernel_printf("ab%ccd", 0);
  EXPECT_EQ(std::string(console_line, pending()), std::string("ab\0cd", 5));
}

// 1023 characters are kept; the rest of the line is dropped until the
// newline, and the log itself takes only 254 of them.
TEST(Console, OverlongLineKeepsTheFirst1023) {
  fresh_console();
  for (int i = 0; i < 1100; ++i) kernel_putchar('a' + i % 26);
  EXPECT_EQ(pending(), 1023u);
  std::string kept;
  for (int i = 0; i < 1023; ++i) kept.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(std::string(console_line, 1023), kept);

  kernel_putchar('\n');
  EXPECT_EQ(seam::sim_log(), log_lines{kept.substr(0, 254)});
  // The newline puts a NUL in the place after the 1023 kept characters, so the buffer needs 1024
  // bytes, and the cursor goes back to the start.
  EXPECT_EQ(console_line[1023], '\0');
  EXPECT_EQ(pending(), 0u);
  // Dropping must end with the long line: the next one comes through whole.
  kernel_puts("next");
  EXPECT_EQ(seam::sim_log().back(), "next");
}

// console_putbyte gives back the low byte as a signed char, kernel_putchar as an unsigned one:
// 0x1E9 has low byte 0xE9, which is 233, or 233 - 256 = -23. kernel_puts and kernel_printf return
// 0, not a character count.
TEST(Console, ReturnValues) {
  const struct {
    const char* call;
    int (*run)();
    int want;
  } cases[] = {
      {"console_putbyte(0xE9)", [] { return console_putbyte(0xE9); }, -23},
      {"console_putbyte(0x41)", [] { return console_putbyte(0x41); }, 0x41},
      {"console_putbyte(0x1E9)", [] { return console_putbyte(0x1E9); }, -23},
      {"console_putbyte('\\n')", [] { return console_putbyte('\n'); }, '\n'},
      {"putchar(0xE9)", [] { return kernel_putchar(0xE9); }, 233},
      {"putchar(-23)", [] { return kernel_putchar(-23); }, 233},
      {"putchar(0x1E9)", [] { return kernel_putchar(0x1E9); }, 233},
      {"puts(\"x\")", [] { return kernel_puts("x"); }, 0},
      {"printf(\"abc\\n\")", [] { return kernel_printf("abc\n"); }, 0},
      {"printf of 300 characters", [] { return kernel_printf("%300d", 1); }, 0},
  };
  for (const auto& c : cases) {
    fresh_console();
    EXPECT_EQ(c.run(), c.want) << c.call;
  }
}

// The stage of one vprintf call, with guards around it: nothing may be
// written outside its 128 characters.
struct guarded_stage {
  char before[16];
  printf_stage stage;
  char after[16];
};

guarded_stage fresh_stage() {
  guarded_stage g;
  // Fills stage and guards alike with '#'; used = 0 then marks the stage empty. The tests stage no
  // '#', so a stray write into a guard shows up.
  std::memset(&g, '#', sizeof g);
  g.stage.used = 0;
  return g;
}

bool guards_intact(const guarded_stage& g) {
  const std::string marks(16, '#');
  return std::string(g.before, 16) == marks && std::string(g.after, 16) == marks;
}

void stage_characters(printf_stage* stage, int count) {
  for (int i = 0; i < count; ++i) printf_stage_putc(stage, 'a' + i % 26);
}

// A full stage is emptied not by its 128th character but by the one after it, which then follows
// straight to the console. A full round is therefore 129 characters: 130 leaves 1 staged and 129
// on the console, 257 leaves 128 staged, and 258 = 2 * 129 leaves none.
TEST(ConsoleStage, HoldsUpTo128AndHandsOnTheRest) {
  const struct {
    const char* what;
    int characters;
    uint32_t staged;  // still in the stage afterwards
    size_t on_console;
  } cases[] = {
      {"one character", 1, 1, 0},
      {"127 characters", 127, 127, 0},
      {"128 characters fill the stage", 128, 128, 0},
      {"the 129th flushes 128 and goes direct", 129, 0, 129},
      {"the 130th starts a new run", 130, 1, 129},
      {"257: a second full run", 257, 128, 129},
      {"258: the second run flushed", 258, 0, 258},
  };
  for (const auto& c : cases) {
    fresh_console();
    guarded_stage g = fresh_stage();
    stage_characters(&g.stage, c.characters);
    EXPECT_EQ(g.stage.used, c.staged) << c.what;
    EXPECT_EQ(pending(), c.on_console) << c.what;
    EXPECT_TRUE(guards_intact(g)) << c.what;
  }
}

TEST(ConsoleStage, NewlineAfterAFullStage) {
  fresh_console();
  guarded_stage g = fresh_stage();
  stage_characters(&g.stage, 128);
  // Finds the stage full, so the 128 characters go out first and the newline behind them completes
  // the line. At 128 characters it is below the log's 254 and arrives uncut.
  printf_stage_putc(&g.stage, '\n');
  std::string want;
  for (int i = 0; i < 128; ++i) want.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(seam::sim_log(), log_lines{want});
  EXPECT_EQ(g.stage.used, 0u);
  EXPECT_TRUE(guards_intact(g));
}

// A NUL does not wait in the stage, and the two letters staged before it must reach the console
// first to keep the order. All three bytes are then pending.
TEST(ConsoleStage, NulFlushesAndGoesDirect) {
  fresh_console();
  guarded_stage g = fresh_stage();
  stage_characters(&g.stage, 2);
  printf_stage_putc(&g.stage, 0);
  EXPECT_EQ(g.stage.used, 0u);
  EXPECT_EQ(std::string(console_line, pending()), std::string("ab\0", 3));
}

TEST(ConsoleStage, BytesAboveAsciiSurviveStaging) {
  fresh_console();
  guarded_stage g = fresh_stage();
  printf_stage_putc(&g.stage, -23);
  printf_stage_putc(&g.stage, -1);
  printf_stage_flush(&g.stage);
  EXPECT_EQ(std::string(console_line, pending()), "\xe9\xff");
}

// vprintf flushes what is left at its end: 128 characters arrive whole,
// 129 as a run of 128 and one more, and either way all of them in order.
TEST(ConsoleStage, VprintfFlushesAtTheEnd) {
  const struct {
    const char* format;
    size_t on_console;
  } cases[] = {{"%128d", 128}, {"%129d", 129}, {"%300d", 300 > 1023 ? 1023 : 300}};
  for (const auto& c : cases) {
    fresh_console();
    // The width sets the length: %129d with 7 gives 128 spaces and the digit. %300d passes the
    // stage as two rounds of 129 and a rest of 42, which the flush at the end must deliver.
    kernel_printf(c.format, 7);
    EXPECT_EQ(pending(), c.on_console) << c.format;
    EXPECT_EQ(std::string(console_line, pending()), std::string(c.on_console - 1, ' ') + "7") << c.format;
    EXPECT_TRUE(seam::sim_log().empty()) << c.format;
  }
}

} // namespace

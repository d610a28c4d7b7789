// Splits the multiboot command line into the argument and environment vectors.
#include <stdint.h>

#include "boot/multiboot.h"
#include "boot/startup.h"
#include "lib/string_ops.h"
#include "malloc/malloc_lmm.h"
#include "output/panic.h"

namespace {

constexpr char DELIMITERS[] = " \f\n\r\t\v";

constinit char default_name[] = "kernel";

struct word_counts {
  uint32_t args;
  uint32_t envs;
};

bool is_delimiter(char c) { return c != '\0' && strchr(DELIMITERS, c) != nullptr; }

// Counts the words the tokeniser will return, without cutting the line, so
// that the vectors can be sized first: per-word scratch on the 4 KiB boot
// stack would limit the line to a few hundred characters.
word_counts count_words(const char* line) {
  word_counts counts{0, 0};
  while (*line) {
    if (is_delimiter(*line)) {
      ++line;
      continue;
    }
    bool environment = false;
    for (; *line && !is_delimiter(*line); ++line)
      if (*line == '=') environment = true;
    if (environment)
      ++counts.envs;
    else
      ++counts.args;
  }
  return counts;
}

} // namespace

extern "C" {

// Its null doubles as the empty environment.
constinit char* default_argv[2] = {default_name, nullptr};

void parse_cmdline(multiboot_info* info, int* argc_out, char*** argv_out, char*** envp_out) {
  if (!(info->flags & MULTIBOOT_CMDLINE)) {
    *argc_out = 1;
    *argv_out = default_argv;
    *envp_out = &default_argv[1];
    return;
  }

  char* line = reinterpret_cast<char*>(static_cast<uintptr_t>(info->cmdline));
  const word_counts counts = count_words(line);

  // One block: the arguments, a null, the environment, a null.
  const uint32_t slots = counts.args + counts.envs + 2;
  auto** block = static_cast<char**>(_malloc(slots * static_cast<uint32_t>(sizeof(char*))));
  if (block == nullptr) panic("No memory to parse command line");

  char** argv = block;
  char** envp = block + counts.args + 1;
  uint32_t argc = 0;
  uint32_t envc = 0;
  for (char* word = strtok(line, DELIMITERS); word != nullptr; word = strtok(nullptr, DELIMITERS)) {
    if (strchr(word, '='))
      envp[envc++] = word;
    else
      argv[argc++] = word;
  }
  argv[argc] = nullptr;
  envp[envc] = nullptr;

  *argc_out = static_cast<int>(argc);
  *argv_out = argv;
  *envp_out = envp;
}

} // extern "C"

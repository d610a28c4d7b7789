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

// Between words after the tokeniser has run: the delimiters it left, and
// the NULs it wrote over the first delimiter after each word.
bool is_gap(char c) { return c == '\0' || strchr(DELIMITERS, c) != nullptr; }

} // namespace

extern "C" {

// Its null doubles as the empty environment.
constinit char* default_argv[2] = {default_name, nullptr};

void parse_cmdline(const multiboot_info* info, int* argc_out, char*** argv_out, char*** envp_out) {
  // A line at address 0 is no line, as for the intake: tokenising there
  // would cut NULs into the real-mode interrupt table.
  if (!(info->flags & MULTIBOOT_CMDLINE) || info->cmdline == 0) {
    *argc_out = 1;
    *argv_out = default_argv;
    *envp_out = &default_argv[1];
    return;
  }

  // The tokeniser cuts the line in place and the words are counted; they
  // are collected only once the block is allocated, by walking the cut
  // line again, so no per-word scratch lands on the 4 KiB boot stack.
  char* line = reinterpret_cast<char*>(static_cast<uintptr_t>(info->cmdline));
  const size_t len = strlen(line);
  uint32_t argc = 0;
  uint32_t envc = 0;
  for (char* word = strtok(line, DELIMITERS); word != nullptr; word = strtok(nullptr, DELIMITERS)) {
    if (strchr(word, '='))
      ++envc;
    else
      ++argc;
  }

  // One block: the arguments, a null, the environment, a null.
  const uint32_t slots = argc + envc + 2;
  auto** block = static_cast<char**>(_malloc(slots * static_cast<uint32_t>(sizeof(char*))));
  if (block == nullptr) panic("No memory to parse command line");

  char** argv = block;
  char** envp = block + argc + 1;
  uint32_t args = 0;
  uint32_t envs = 0;
  for (char* p = line; p < line + len;) {
    if (is_gap(*p)) {
      ++p;
      continue;
    }
    if (strchr(p, '='))
      envp[envs++] = p;
    else
      argv[args++] = p;
    p += strlen(p);
  }
  argv[args] = nullptr;
  envp[envs] = nullptr;

  *argc_out = static_cast<int>(argc);
  *argv_out = argv;
  *envp_out = envp;
}

} // extern "C"

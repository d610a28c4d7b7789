// The colours of verdict words on a terminal, and whether a run shows them.
#include "tool/verdict_colour.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tovrask::tool {

bool colour_wanted(const std::string& when, int fd) {
  if (when == "always") return true;
  if (when == "never") return false;
  if (const char* no = std::getenv("NO_COLOR"); no && *no) return false;
  if (const char* term = std::getenv("TERM"); term && std::strcmp(term, "dumb") == 0) return false;
  return ::isatty(fd);
}

std::string painted(std::string_view word, bool on) {
  if (!on) return std::string(word);
  // Green for what was wanted, red for what went wrong, yellow for a run
  // with no verdict of the test's, grey for one not run.
  const char* sgr = "";
  if (word == "met" || word == "PASS" || word == "HOST-END") sgr = "32";
  else if (word == "UNMET" || word == "FAIL" || word == "CRASH") sgr = "1;31";
  else if (word == "ERROR" || word == "TIMEOUT" || word == "no verdict") sgr = "33";
  else if (word == "SKIP" || word == "not run") sgr = "90";
  if (!*sgr) return std::string(word);
  return "\033[" + std::string(sgr) + "m" + std::string(word) + "\033[0m";
}

} // namespace tovrask::tool

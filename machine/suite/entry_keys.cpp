// Keys of a suite entry matched to the run's option definitions, and errors traced back to the line that caused them.
#include "suite/entry_keys.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "request/definitions.h"
#include "request/nearest_name.h"
#include "suite/suite_file.h"

namespace tovrask::suite {

namespace {
// Keys that `run` has but a suite entry must not: the suite writes its own reports.
constexpr std::string_view report_keys[] = {"json", "tap", "screen", "screenshot", "help"};

bool is_report(std::string_view k) { return std::find(std::begin(report_keys), std::end(report_keys), k) != std::end(report_keys); }

// Gives the first setting with this key, or null. The pointer refers into the vector, so it holds
// only while the vector is unchanged.
const setting* find(const std::vector<setting>& settings, std::string_view key) {
  for (auto& s : settings)
    if (s.key == key) return &s;
  return nullptr;
}
} // namespace

bool is_own(std::string_view k) { return std::find(std::begin(own_keys), std::end(own_keys), k) != std::end(own_keys); }

run_parser::run_parser() {
  request::add_run_options(app, o);
  // On Windows CLI11 would by default also read an argument such as /x as an option.
  app.allow_windows_style_options(false);
}

// Compares whole long names without their dashes, so a short option name or an abbreviation finds
// nothing and yields null.
CLI::Option* run_parser::option(std::string_view key) {
  for (auto* opt : app.get_options())
    for (auto& l : opt->get_lnames())
      if (l == key) return opt;
  return nullptr;
}

request::options run_parser::parse(std::vector<std::string> args) {
  // The options' definitions are bound to this member, so it is reset in place; otherwise values
  // from the entry parsed before would carry over.
  o = request::options{};
  // CLI11 takes a vector of arguments from its back, so the order is reversed to have them read as
  // given.
  std::reverse(args.begin(), args.end());
  app.parse(args);
  return o;
}

std::string refused_key(std::string_view key, run_parser& parser, const std::vector<setting>& earlier) {
  // Tested ahead of the option lookup, which would accept these keys because the run command has
  // them.
  if (is_report(key)) return "not a suite key: the suite writes its own reports and logs";
  if (key == "gdb") return "not a suite key: a debugging session is one run (tovrask run --gdb, tovrask debug)";
  if (key == "coverage") return "not a suite key: tovrask suite --coverage FILE writes one tracefile of every entry";
  CLI::Option* opt = is_own(key) ? nullptr : parser.option(key);
  if (!is_own(key) && !opt) {
    std::vector<std::string> keys(std::begin(own_keys), std::end(own_keys));
    for (auto* o : parser.app.get_options())
      for (auto& l : o->get_lnames())
        if (!is_report(l)) keys.push_back(l);
    return "unknown key (the keys are tovrask run's long options without the dashes, and expect, groups, image, cmdline-file)" +
           request::did_you_mean(key, keys);
  }
  // An own key has no option here and so counts as not repeatable.
  bool repeatable = opt && opt->get_items_expected_max() > 1;
  if (!repeatable)
    if (auto* s = find(earlier, key))
      return "given twice (the first at line " + std::to_string(s->line) + "); only repeatable options repeat";
  return {};
}

std::pair<int, std::string> blame(const std::string& message, const std::vector<std::pair<std::string, int>>& args,
                                  const std::vector<setting>& settings, int entry_line, const std::string& entry_name) {
  const std::pair<std::string, int>* best = nullptr;
  for (auto& a : args) {
    std::string flag = "--" + a.first;
    // Looks at each occurrence, since an early one may be only the start of a longer flag: for the
    // key "image", "--image-size" is passed over because a dash follows, while "--image:" counts.
    for (size_t at = message.find(flag); at != std::string::npos; at = message.find(flag, at + 1)) {
      size_t end = at + flag.size();
      bool whole = end >= message.size() || !(std::isalnum(static_cast<unsigned char>(message[end])) || message[end] == '-');
      // The longest key named wins, wherever it stands in the message; between equal lengths the
      // earlier argument stays.
      if (whole && (!best || a.first.size() > best->first.size())) best = &a;
    }
  }
  if (best) return {best->second, best->first};
  for (const char* key : {"module", "hypervisor"}) // their files' own messages ("module FILE: ...")
    if (message.rfind(std::string(key) + " ", 0) == 0)
      if (auto* m = find(settings, key)) return {m->line, key};
  // Reached when no given argument was named: a message about --cmdline is then put down to the
  // cmdline-file setting, if the entry has one.
  if (auto* c = find(settings, "cmdline-file"); c && message.find("--cmdline") != std::string::npos) return {c->line, "cmdline-file"};
  return {entry_line, "[" + entry_name + "]"};
}

std::string without_flag_prefix(std::string m) {
  // The head is cut only if no space precedes the first ": ". So "--key: bad value" becomes "bad
  // value", but "--key needs this: x" stays whole.
  if (m.rfind("--", 0) == 0)
    if (auto colon = m.find(": "); colon != std::string::npos && m.find(' ') > colon) return m.substr(colon + 2);
  return m;
}

} // namespace tovrask::suite

// The tool's wording for the parser's errors, with "did you mean" from the nearest name.
#include "tool/parse_errors.h"

#include "request/nearest_name.h"

namespace tovrask::tool {

namespace {

using request::did_you_mean;

// The command being read when the error came: the last subcommand met.
const CLI::App& command_of(const CLI::App& app) {
  auto subs = app.get_subcommands();
  return subs.empty() ? app : *subs.back();
}

std::string help_of(const CLI::App& app, const CLI::App& cmd) {
  return "; see tovrask" + (&cmd == &app ? std::string() : " " + cmd.get_name()) + " --help";
}

// The options' names without their dashes: "-x" is not one edit from "-h".
std::vector<std::string> option_names(const CLI::App& cmd) {
  std::vector<std::string> names;
  for (const CLI::Option* o : cmd.get_options()) {
    for (auto& l : o->get_lnames()) names.push_back(l);
    for (auto& s : o->get_snames()) names.push_back(s);
  }
  return names;
}

std::string nearest_option(const std::string& typed, const CLI::App& cmd) {
  size_t start = typed.find_first_not_of('-');
  std::string bare = start == std::string::npos ? "" : typed.substr(start);
  auto n = request::nearest_name(bare, option_names(cmd));
  return n ? " (did you mean " + std::string(n->size() == 1 ? "-" : "--") + *n + "?)" : "";
}

std::vector<std::string> command_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* s : app.get_subcommands({})) names.push_back(s->get_name());
  return names;
}

// An argument that is not a value: "--name", "--name=value", "-x".
bool is_option(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

std::string unexpected(const CLI::App& app, const CLI::App& cmd, const std::string& word) {
  if (is_option(word)) {
    std::string name = word.substr(0, word.find('='));
    std::string owner = &cmd == &app ? "tovrask" : cmd.get_name();
    return owner + " has no option " + name + nearest_option(name, cmd);
  }
  if (&cmd == &app) return "no command " + word + did_you_mean(word, command_names(app));
  return cmd.get_name() + " takes one IMAGE; " + word + " is one argument too many";
}

} // namespace

std::string parse_error_message(const CLI::App& app, const CLI::ParseError& e) {
  const CLI::App& cmd = command_of(app);
  std::string help = help_of(app, cmd);
  std::vector<std::string> left = cmd.remaining();
  if (&cmd == &app || dynamic_cast<const CLI::ExtrasError*>(&e)) {
    // A word the parser did not take explains the error best.
    for (auto& w : left) return unexpected(app, cmd, w) + help;
    if (&cmd != &app)
      for (auto& w : app.remaining()) return unexpected(app, cmd, w) + help;
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    if (&cmd == &app) return "a command is needed: one of run, faults, debug, suite" + help;
    return cmd.get_name() + ": " + e.what() + help;
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    // "NAME: 1 required TYPE missing"
    std::string text = e.what();
    if (auto colon = text.find(": "); colon != std::string::npos && text.find(" missing", colon) != std::string::npos)
      return text.substr(0, colon) + " needs a value" + help;
    return text + help;
  }
  if (auto* c = dynamic_cast<const CLI::ConversionError*>(&e)) {
    // "Could not convert: NAME = VALUE"
    std::string text = c->what();
    std::string prefix = "Could not convert: ";
    if (text.rfind(prefix, 0) == 0) {
      text = text.substr(prefix.size());
      auto eq = text.find(" = ");
      if (eq != std::string::npos) return text.substr(0, eq) + " cannot take " + text.substr(eq + 3) + help;
    }
    return text + help;
  }
  return e.what() + help;
}

} // namespace tovrask::tool

// The suite file's reader: lines to entries, every `tovrask run` key checked by the very options `run` defines.
#include "suite/suite_file.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <set>

#include "core/elf_image.h"
#include "input_file.h"
#include "run/patch.h"
#include "run/guest_text.h"
#include "tool/cli.h"
#include "tool/qemu_backend.h"

namespace tovrask::suite {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t max_file_size = 64ull << 20; // a suite or a command-line file
constexpr size_t max_name = 200;                // NAME.log must fit a file name

// Keys that `run` has but a suite entry must not: the suite writes its own reports.
constexpr std::string_view report_keys[] = {"json", "tap", "screen", "screenshot", "help"};

struct setting {
  std::string key, value;
  int line;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Host mode: the loader's pieces placed as the machine will place them, so
// that a record, line or module on the image is refused before any run.
void placed(const machine_config& c, const program& image) {
  if (c.mode != boot_mode::host) return;
  uint32_t start = 0xFFFFFFFF, end = 0;
  for (auto& g : image.image.segments()) {
    start = std::min(start, g.address);
    end = std::max(end, g.address + g.mem_size);
  }
  multiboot::build(c.loader, start, end);
}

bool is_own(std::string_view k) { return std::find(std::begin(own_keys), std::end(own_keys), k) != std::end(own_keys); }
bool is_report(std::string_view k) { return std::find(std::begin(report_keys), std::end(report_keys), k) != std::end(report_keys); }

// Read as the tool reads every file it is given (machine/files): a regular
// file of bounded size, checked on the open descriptor.
std::string read_whole(const std::string& path, const std::string& what) {
  try {
    auto bytes = files::read_regular_file(path, max_file_size);
    return std::string(bytes.begin(), bytes.end());
  } catch (const files::input_file_error& e) {
    throw std::runtime_error(what + " " + path + ": " + e.what());
  }
}

// Why a name cannot be an entry's (it names a log file), or empty.
std::string bad_name(std::string_view n) {
  if (n.empty()) return "an entry needs a name";
  if (n.size() > max_name) return "a name is at most 200 bytes (it names NAME.log)";
  if (n == "." || n == ".." || n.find("..") != std::string_view::npos) return "a name must not hold \"..\" (it names NAME.log)";
  if (n.front() == '.' || n.front() == '-') return "a name must not start with '.' or '-'";
  for (unsigned char c : n) {
    if (c == '/') return "a name must not hold '/' (it names NAME.log)";
    if (c < 0x20 || c == 0x7f) return "a name must not hold control characters";
  }
  return {};
}

std::string bad_group(std::string_view g) {
  for (unsigned char c : g)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return "a group is a word of letters, digits, '-', '_' and '.': " + std::string(g);
  return {};
}

// The run options' definitions, once per read: one CLI11 application
// parses every entry's settings after a reset.
struct run_parser {
  CLI::App app{"suite entry"};
  tool::options o;
  run_parser() {
    tool::add_run_options(app, o);
    app.allow_windows_style_options(false);
  }
  CLI::Option* option(std::string_view key) {
    for (auto* opt : app.get_options())
      for (auto& l : opt->get_lnames())
        if (l == key) return opt;
    return nullptr;
  }
  // Parses `args` (in order) into a fresh options; throws CLI::ParseError.
  tool::options parse(std::vector<std::string> args) {
    o = tool::options{};
    std::reverse(args.begin(), args.end());
    app.parse(args);
    return o;
  }
};

class reader {
public:
  reader(std::string path, const overrides& over) : path_(std::move(path)), over_(over) {
    folder_ = fs::path(path_).parent_path();
  }

  suite read(std::string_view text) {
    suite s;
    s.path = path_;
    suite_ = &s;
    if (over_.image) image_override_ = load_image(*over_.image, [&](const std::string& m) { return suite_error("--image: " + m); });
    int n = 0;
    size_t from = 0;
    while (from <= text.size()) {
      size_t nl = text.find('\n', from);
      std::string_view raw = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
      from = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
      line(++n, raw);
    }
    finish();
    return s;
  }

private:
  suite_error error(int line, std::string_view key, const std::string& message) const {
    return suite_error(escaped(path_ + ":" + std::to_string(line) + ": " + std::string(key) + ": " + message));
  }

  std::string resolved(const std::string& p) const {
    if (p.empty() || fs::path(p).is_absolute() || folder_.empty()) return p;
    return (folder_ / p).lexically_normal().string();
  }

  template <class Err> const program* load_image(const std::string& path, Err err) {
    auto& slot = suite_->images[path];
    if (slot) return slot.get();
    try {
      slot = std::make_unique<program>(program::load(path)); // a regular file of bounded size, as for `tovrask run`
    } catch (const image_error& e) {
      suite_->images.erase(path);
      throw err(path + ": " + e.what());
    } catch (const std::runtime_error& e) {
      suite_->images.erase(path);
      throw err(e.what());
    }
    return slot.get();
  }

  void line(int n, std::string_view raw) {
    std::string_view t = trim(raw);
    if (t.empty() || t.front() == '#') return;
    if (t.front() == '[') {
      if (t.back() != ']') throw error(n, t, "an entry's line is [name]");
      finish();
      std::string name(trim(t.substr(1, t.size() - 2)));
      if (auto why = bad_name(name); !why.empty()) throw error(n, "[" + name + "]", why);
      if (auto it = lines_of_names_.find(name); it != lines_of_names_.end())
        throw error(n, "[" + name + "]", "a second entry of this name (the first is at line " + std::to_string(it->second) + ")");
      lines_of_names_[name] = n;
      current_ = entry{};
      current_->name = name;
      current_->line = n;
      settings_.clear();
      return;
    }
    auto eq = t.find('=');
    if (eq == std::string_view::npos) throw error(n, t, "not a [name] line, a key = value line or a # comment");
    std::string key(trim(t.substr(0, eq)));
    if (key.empty()) throw error(n, t, "a key = value line needs a key");
    if (!current_) throw error(n, key, "outside an entry: a [name] line starts one");
    std::string value;
    try {
      value = unquoted_value(trim(t.substr(eq + 1)));
    } catch (const std::invalid_argument& e) {
      throw error(n, key, e.what());
    }
    if (is_report(key)) throw error(n, key, "not a suite key: the suite writes its own reports and logs");
    if (key == "gdb") throw error(n, key, "not a suite key: a debugging session is one run (tovrask run --gdb, tovrask debug)");
    if (key == "coverage") throw error(n, key, "not a suite key: tovrask suite --coverage FILE writes one tracefile of every entry");
    CLI::Option* opt = is_own(key) ? nullptr : parser_.option(key);
    if (!is_own(key) && !opt)
      throw error(n, key, "unknown key (the keys are tovrask run's long options without the dashes, and expect, groups, image, cmdline-file)");
    bool repeatable = opt && opt->get_items_expected_max() > 1;
    if (!repeatable)
      for (auto& s : settings_)
        if (s.key == key) throw error(n, key, "given twice (the first at line " + std::to_string(s.line) + "); only repeatable options repeat");
    settings_.push_back({key, value, n});
  }

  const setting* find(std::string_view key) const {
    for (auto& s : settings_)
      if (s.key == key) return &s;
    return nullptr;
  }

  // The setting a message from the options' checks is about: the one whose
  // option it names.
  std::pair<int, std::string> blame(const std::string& message, const std::vector<std::pair<std::string, int>>& args,
                                    const entry& e) const {
    const std::pair<std::string, int>* best = nullptr;
    for (auto& a : args) {
      std::string flag = "--" + a.first;
      for (size_t at = message.find(flag); at != std::string::npos; at = message.find(flag, at + 1)) {
        size_t end = at + flag.size();
        bool whole = end >= message.size() || !(std::isalnum(static_cast<unsigned char>(message[end])) || message[end] == '-');
        if (whole && (!best || a.first.size() > best->first.size())) best = &a;
      }
    }
    if (best) return {best->second, best->first};
    if (message.rfind("module ", 0) == 0)
      if (auto* m = find("module")) return {m->line, "module"};
    if (auto* c = find("cmdline-file"); c && message.find("--cmdline") != std::string::npos) return {c->line, "cmdline-file"};
    return {e.line, "[" + e.name + "]"};
  }

  static std::string without_flag_prefix(std::string m) {
    if (m.rfind("--", 0) == 0)
      if (auto colon = m.find(": "); colon != std::string::npos && m.find(' ') > colon) return m.substr(colon + 2);
    return m;
  }

  void finish() {
    if (!current_) return;
    entry e = std::move(*current_);
    current_.reset();

    const program* image = image_override_;
    std::string image_path = over_.image.value_or("");
    if (!image) {
      auto* s = find("image");
      if (!s) throw error(e.line, "image", "entry " + e.name + " has no image: give image = PATH here or --image on the command line");
      image_path = resolved(s->value);
      image = load_image(image_path, [&](const std::string& m) { return error(s->line, "image", m); });
    }
    if (auto* g = find("groups")) {
      std::string_view rest = g->value;
      while (!rest.empty()) {
        auto start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        auto end = rest.find_first_of(" \t", start);
        std::string word(rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (auto why = bad_group(word); !why.empty()) throw error(g->line, "groups", why);
        if (std::find(e.groups.begin(), e.groups.end(), word) == e.groups.end()) e.groups.push_back(word);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
      }
    }
    const setting* cmdline_file = find("cmdline-file");
    if (cmdline_file && find("cmdline"))
      throw error(cmdline_file->line, "cmdline-file", "cmdline and cmdline-file both give the command line: keep one");

    // The run's arguments, each --key=value so that a value may start with
    // a dash (CLI11 would take "-x" for an option); the command line's and the environment's settings replace
    // the file's.
    bool on_qemu = false;
    for (auto& s : settings_)
      if (s.key == "backend") on_qemu = s.value == "qemu";
    std::vector<std::pair<std::string, int>> args; // (key, line) per argument
    std::vector<std::string> argv;
    auto add = [&](const std::string& key, const std::string& value, int line) {
      // CLI11 reads "--key=" as "--key" waiting for the next argument: an
      // empty value goes as an argument of its own.
      if (value.empty()) {
        argv.push_back("--" + key);
        argv.push_back("");
      } else {
        argv.push_back("--" + key + "=" + value);
      }
      args.push_back({key, line});
    };
    for (auto& s : settings_) {
      if (is_own(s.key) || (s.key == "timeout" && over_.timeout) || (s.key == "qemu" && on_qemu && over_.qemu)) continue;
      std::string v = s.value;
      if (s.key == "module") {
        // FILE[,STRING] with ",," for a comma in FILE: split as run splits
        // it, the file resolved, its commas doubled again.
        auto [file, string] = tool::module_spec_of(v);
        v.clear();
        for (char c : resolved(file)) v += c == ',' ? std::string(",,") : std::string(1, c);
        if (string) v += "," + *string;
      } else if (s.key == "iso") {
        v = resolved(v);
      }
      add(s.key, v, s.line);
    }
    if (cmdline_file) {
      std::string text;
      try {
        text = read_whole(resolved(cmdline_file->value), "command-line file");
      } catch (const std::runtime_error& x) {
        throw error(cmdline_file->line, "cmdline-file", x.what());
      }
      if (!text.empty() && text.back() == '\n') text.pop_back();
      add("cmdline", text, cmdline_file->line);
    }
    if (over_.timeout) {
      char t[32];
      auto end = std::to_chars(t, t + sizeof t, *over_.timeout).ptr; // the shortest text that reads back the same
      add("timeout", std::string(t, end), e.line);
    }
    if (on_qemu && over_.qemu) add("qemu", *over_.qemu, e.line);
    argv.push_back("--");
    argv.push_back(image_path);

    for (auto& s : settings_)
      if (s.key == "patch") try {
          parse_patch(s.value, image->image.symbols());
        } catch (const std::invalid_argument& x) {
          throw error(s.line, "patch", x.what());
        }
    try {
      e.options = parser_.parse(argv);
    } catch (const CLI::ParseError& x) {
      auto [line, key] = blame(x.what(), args, e);
      throw error(line, key, without_flag_prefix(x.what()));
    }
    try {
      if (e.options.which_backend() == tool::backend::qemu) tool::qemu_options_of(e.options, *image);
      else placed(tool::machine_config_of(e.options, *image), *image);
    } catch (const std::exception& x) { // input_error, or a setting the machine cannot take
      auto [line, key] = blame(x.what(), args, e);
      throw error(line, key, x.what());
    }

    bool host = e.options.mode() == boot_mode::host;
    e.expect = host ? verdict::host_end : verdict::pass;
    if (auto* x = find("expect")) {
      auto v = verdict_named(x->value);
      if (!v) throw error(x->line, "expect", "unknown verdict " + x->value + "; one of PASS, FAIL, CRASH, ERROR, TIMEOUT, HOST-END");
      e.expect = *v;
    }
    e.run_args = std::move(argv);
    e.image = image;
    e.engine_key = image_path + (host ? " host " + std::to_string(e.options.mem_upper.value_or(0))
                                      : " guest " + std::to_string(e.options.memory_mib.value_or(0)));
    suite_->entries.push_back(std::move(e));
  }

  std::string path_;
  fs::path folder_;
  const overrides& over_;
  suite* suite_ = nullptr;
  const program* image_override_ = nullptr;
  run_parser parser_;
  std::optional<entry> current_;
  std::vector<setting> settings_;
  std::map<std::string, int> lines_of_names_;
};

} // namespace

bool entry::in_group(std::string_view g) const { return std::find(groups.begin(), groups.end(), g) != groups.end(); }

std::optional<verdict> verdict_named(std::string_view name) {
  for (verdict v : {verdict::pass, verdict::fail, verdict::crash, verdict::error, verdict::timeout, verdict::host_end})
    if (name_of(v) == name) return v;
  return std::nullopt;
}

std::string unquoted_value(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
    if (!raw.empty() && raw.front() == '"') throw std::invalid_argument("a quoted value ends with its closing \"");
    return std::string(raw);
  }
  std::string_view in = raw.substr(1, raw.size() - 2);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '"') throw std::invalid_argument("a \" inside a quoted value is written \\\"");
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == in.size()) throw std::invalid_argument("a quoted value ends in a lone backslash");
    switch (in[i]) {
    case '\\': out += '\\'; break;
    case '"': out += '"'; break;
    case 't': out += '\t'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 'x': {
      auto hexdigit = [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; };
      if (i + 2 >= in.size() || !hexdigit(in[i + 1]) || !hexdigit(in[i + 2])) throw std::invalid_argument("\\x takes two hex digits");
      out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      i += 2;
      break;
    }
    default: throw std::invalid_argument(std::string("unknown escape \\") + in[i] + " (\\\\ \\\" \\t \\n \\r \\xHH)");
    }
  }
  return out;
}

suite parse_suite(std::string_view text, const std::string& path, const overrides& over) { return reader(path, over).read(text); }

suite read_suite(const std::string& path, const overrides& over) {
  std::string text;
  try {
    text = read_whole(path, "suite");
  } catch (const std::runtime_error& e) {
    throw suite_error(escaped(e.what()));
  }
  return parse_suite(text, path, over);
}

} // namespace tovrask::suite

// The suite file's reader: lines to entries, each entry's settings made into a run request and checked as `run` checks it.
#include "suite/suite_file.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "core/elf_image.h"
#include "run/patch.h"
#include "judge/guest_text.h"
#include "request/carry_out.h"
#include "suite/entry_files.h"
#include "suite/entry_keys.h"
#include "suite/suite_lexer.h"
#include "core/sweep_cache.h"

namespace tovrask::suite {

namespace fs = std::filesystem;

namespace {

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
      ++n;
      noting([&] { line(n, raw); });
    }
    noting([&] { finish(); });
    if (!errors_.empty()) {
      std::string all;
      for (size_t i = 0; i < errors_.size() && i < max_errors_shown; ++i) all += (i ? "\n" : "") + errors_[i];
      if (errors_.size() > max_errors_shown)
        all += "\n" + escaped(path_) + ": " + std::to_string(errors_.size() - max_errors_shown) + " more errors not shown";
      throw suite_error(all);
    }
    return s;
  }

private:
  // Every error of the file is told, each with its line, not only the first;
  // past this many, their count.
  static constexpr size_t max_errors_shown = 100;

  template <class F> void noting(F f) {
    try {
      f();
    } catch (const suite_error& e) {
      errors_.push_back(e.what());
    }
  }

  // An entry whose [name] line is wrong is read on, for the errors in its
  // key lines, but never run or kept.
  void start_entry(int n, const std::string& name, bool broken) {
    current_ = entry{};
    current_->name = name;
    current_->line = n;
    broken_ = broken;
    settings_.clear();
  }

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
      slot = std::make_unique<program>(program::load(path, sweep_cache::default_folder())); // a regular file of bounded size, as for `tovrask run`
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
      noting([&] { finish(); });
      if (t.back() != ']') {
        start_entry(n, std::string(t), true);
        throw error(n, t, "an entry's line is [name]");
      }
      std::string name(trim(t.substr(1, t.size() - 2)));
      start_entry(n, name, true);
      if (auto why = bad_name(name); !why.empty()) throw error(n, "[" + name + "]", why);
      if (auto it = lines_of_names_.find(name); it != lines_of_names_.end())
        throw error(n, "[" + name + "]", "a second entry of this name (the first is at line " + std::to_string(it->second) + ")");
      lines_of_names_[name] = n;
      broken_ = false;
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
    if (auto why = refused_key(key, parser_, settings_); !why.empty()) throw error(n, key, why);
    settings_.push_back({key, value, n});
  }

  const setting* find(std::string_view key) const {
    for (auto& s : settings_)
      if (s.key == key) return &s;
    return nullptr;
  }

  void finish() {
    if (!current_) return;
    entry e = std::move(*current_);
    current_.reset();
    // An entry whose [name] line is wrong has had its lines checked; its
    // run would only add errors that follow from the first.
    if (broken_) return;

    const program* image = image_override_;
    std::string image_path = over_.image.value_or("");
    if (!image) {
      auto* s = find("image");
      if (!s) throw error(e.line, "image", "entry " + e.name + " has no image: give image = PATH here or --image on the command line");
      image_path = resolved(s->value);
      // A missing or malformed image fails this entry alone, when it runs.
      try {
        image = load_image(image_path, [&](const std::string& m) { return suite_error(m); });
      } catch (const suite_error& x) {
        e.unrunnable = x.what();
      }
    }
    if (auto* g = find("groups")) {
      for (auto& word : words_of(g->value)) {
        if (auto why = bad_group(word); !why.empty()) throw error(g->line, "groups", why);
        if (std::find(e.groups.begin(), e.groups.end(), word) == e.groups.end()) e.groups.push_back(word);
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
        auto [file, string] = request::module_spec_of(v);
        v.clear();
        for (char c : resolved(file)) v += c == ',' ? std::string(",,") : std::string(1, c);
        if (string) v += "," + *string;
      } else if (s.key == "iso" || s.key == "hypervisor") {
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

    try {
      e.options = parser_.parse(argv);
    } catch (const CLI::ParseError& x) {
      auto [line, key] = blame(x.what(), args, settings_, e.line, e.name);
      throw error(line, key, without_flag_prefix(x.what()));
    }
    if (image) {
      for (auto& s : settings_)
        if (s.key == "patch") try {
            parse_patch(s.value, image->image.symbols());
          } catch (const std::invalid_argument& x) {
            throw error(s.line, "patch", x.what());
          }
      e.unrunnable = file_problem(e.options, *image);
      // With a bad file, the run's checks would stop at it: its other
      // settings have been read as far as they can be without it.
      if (e.unrunnable.empty()) try {
          request::check_runnable(e.options, *image);
        } catch (const std::exception& x) { // input_error, or a setting the machine cannot take
          auto [line, key] = blame(x.what(), args, settings_, e.line, e.name);
          throw error(line, key, x.what());
        }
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
  bool broken_ = false;
  std::vector<setting> settings_;
  std::vector<std::string> errors_;
  std::map<std::string, int> lines_of_names_;
};

} // namespace

bool entry::in_group(std::string_view g) const { return std::find(groups.begin(), groups.end(), g) != groups.end(); }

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

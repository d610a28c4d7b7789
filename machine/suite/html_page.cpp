// The HTML report's folder and its entry pages: what one entry's run showed, readable without JavaScript.
#include "suite/html_page.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "request/screen_output.h"
#include "judge/guest_text.h"
#include "judge/report.h"
#include "screen/text_screen.h"
#include "suite/entry_facts.h"
#include "suite/entry_log.h"

namespace tovrask::suite {

namespace fs = std::filesystem;

// Prepares the report's folder and writes one page per entry into it, with text escaping that the
// index uses too. fresh_html_dir has to run first: it refuses a folder it does not recognise,
// removes the earlier report and makes entries/, where write_entry_page puts its files. A page is
// built in memory from the result and, when there is one, the outcome, and is written last. Text
// from the run goes through html_text and names in links through url_encoded, while the files on
// disk keep the entry's plain name.
std::string html_text(std::string_view text) {
  // Line by line: a line end stays one (a <pre>'s), every other control byte is escaped.
  std::string shown;
  for (size_t from = 0;;) {
    size_t nl = text.find('\n', from);
    shown += escaped(std::string(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from)));
    // The last piece has no line end after it: "a\n" gives "a" and then an empty piece, so its one
    // line end is kept.
    if (nl == std::string_view::npos) break;
    shown += '\n';
    from = nl + 1;
  }
  std::string out;
  // A single pass over the characters, so the ampersand that starts an entity just written is not
  // escaped again.
  for (char c : shown) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&#39;"; break;
    default: out += c;
    }
  }
  return out;
}

std::string url_encoded(const std::string& name) {
  std::string out;
  // The bytes are taken as unsigned, since isalnum must not get a negative value and %02X has to
  // print just two digits: a space becomes %20, the bytes C3 A9 become %C3%A9.
  for (unsigned char c : name) {
    if (std::isalnum(c) || std::strchr("-._~", c)) {
      out += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

std::string entry_page_href(const std::string& name) { return "entries/" + url_encoded(name) + ".html"; }

// The order of the tests matters: a skipped result has no judgement either and would otherwise
// pass for noverdict. The words must match the classes in html_head and the ranks in
// html_index.cpp.
std::string_view result_class(const result& r) {
  if (!r.skipped.empty()) return "skip";
  if (r.met) return "met";
  return r.judged ? "unmet" : "noverdict";
}

std::string html_head(const std::string& title) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + html_text(title) +
         "</title>\n<style>\n"
         "body { font-family: sans-serif; margin: 1em 2em; }\n"
         "table { border-collapse: collapse; }\n"
         "th, td { border: 1px solid #888; padding: 0.3em 0.6em; text-align: left; vertical-align: top; }\n"
         "pre { background: #f4f4f4; padding: 0.5em; overflow-x: auto; }\n"
         ".met { background: #b8e6b8; } .unmet { background: #f4a6a6; }\n"
         ".noverdict { background: #f7c77e; } .skip { background: #d8d8d8; }\n"
         "td a { display: block; color: #000; }\n"
         "</style>\n</head>\n<body>\n";
}

namespace {

// only_ours looks for a regular file of this name and does not read it; the text is for people.
constexpr const char* mark_name = ".tovrask-suite-html";
constexpr std::string_view mark_text = "Made by tovrask suite --html, which empties this folder on its next runs.\n";

// Whether `d` holds only what this command writes there (its mark, index.html,
// entries/ of regular .html and .png files); the first thing that is not, in `stranger`.
bool only_ours(const fs::path& d, std::string& stranger) {
  std::error_code ec;
  bool marked = false;
  for (auto& f : fs::directory_iterator(d, ec)) {
    std::string name = f.path().filename().string();
    // The type is a link's own, not its target's, so a symbolic link named index.html or entries
    // counts as a stranger.
    auto type = f.symlink_status(ec).type();
    if (name == mark_name && type == fs::file_type::regular) {
      marked = true;
    } else if (name == "index.html" && type == fs::file_type::regular) {
    } else if (name == "entries" && type == fs::file_type::directory) {
      for (auto& g : fs::directory_iterator(f.path(), ec)) {
        auto ext = g.path().extension();
        if (g.symlink_status(ec).type() != fs::file_type::regular || (ext != ".html" && ext != ".png"))
          if (stranger.empty()) stranger = "entries/" + g.path().filename().string();
      }
    } else if (stranger.empty()) {
      stranger = name;
    }
  }
  if (ec) stranger = ec.message();
  // Familiar names are not enough: without the mark, a folder holding just an index.html is
  // refused.
  if (!marked && stranger.empty()) stranger = std::string("no ") + mark_name;
  return stranger.empty();
}

} // namespace

void fresh_html_dir(const std::string& given) {
  // Without its trailing slashes a path to a symbolic link is seen as the link itself below, and
  // so refused as not a folder. "out//" becomes "out", while "/" stays.
  std::string dir = given;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) throw std::runtime_error("--html needs a folder");
  std::error_code ec;
  fs::path d(dir);
  auto type = fs::symlink_status(d, ec).type();
  if (type == fs::file_type::not_found) {
    // Only the folder itself is made: the report writes nothing outside it.
    if (::mkdir(dir.c_str(), 0755) != 0) throw std::runtime_error("--html " + dir + ": cannot make it: " + std::strerror(errno));
  } else if (type != fs::file_type::directory) {
    throw std::runtime_error("--html " + dir + ": not a folder");
  } else if (!fs::is_empty(d, ec)) {
    std::string stranger;
    if (!only_ours(d, stranger))
      throw std::runtime_error("--html " + dir + ": is not a report folder this command made (" + stranger + "); not emptied");
    // The mark goes last, so if the process stops partway the folder is still recognised and the
    // next run can finish emptying it.
    fs::remove(d / "index.html", ec);
    fs::remove_all(d / "entries", ec);
    fs::remove(d / mark_name, ec);
    if (ec) throw std::runtime_error("--html " + dir + ": cannot empty it: " + ec.message());
  }
  if (::mkdir((d / "entries").c_str(), 0755) != 0)
    throw std::runtime_error("--html " + dir + ": cannot make entries/: " + std::strerror(errno));
  write_new_file((d / mark_name).string(), mark_text);
}

namespace {

// Empty text leaves out the heading too, so callers need not check first. The heading goes in
// unescaped and must hold no markup characters.
std::string section(const std::string& heading, const std::string& text) {
  if (text.empty()) return "";
  return "<h2>" + heading + "</h2>\n<pre>" + html_text(text) + "</pre>\n";
}

std::string row(const std::string& key, const std::string& value) {
  return "<tr><th>" + html_text(key) + "</th><td>" + html_text(value) + "</td></tr>\n";
}

// Host mode's screen: a guest run has none of its own (a hypervisor's PC's is the hypervisor's).
bool has_screen(const outcome& o) {
  return o.mode == boot_mode::host && ((o.qemu && !o.qemu->screendump_png.empty()) || o.screen.size() == screen::text_buffer_bytes);
}

} // namespace

void write_entry_page(const std::string& dir, const result& r, const outcome* out) {
  const entry& e = *r.of;
  auto words = words_of(r);
  std::string page = html_head(e.name + ": " + words.verdict);
  page += "<p><a href=\"../index.html\">the suite</a></p>\n<h1>" + html_text(e.name) + "</h1>\n";
  page += "<p class=\"" + std::string(result_class(r)) + "\">" + html_text(words.status + ": " + words.verdict + words.rest) + "</p>\n";
  page += "<table>\n" + row("verdict", r.judged ? std::string(name_of(r.judged->verdict)) : words.verdict);
  page += row("reason", r.judged ? r.judged->reason : !r.skipped.empty() ? r.skipped : r.error);
  page += row("expected", std::string(name_of(e.expect)));
  std::string groups;
  for (auto& g : e.groups) groups += (groups.empty() ? "" : " ") + g;
  page += row("groups", groups);
  for (auto& [key, value] : entry_properties(e)) page += row(key, value);
  char seconds[32];
  // An entry that was not run keeps elapsed at zero and shows 0.000 s.
  std::snprintf(seconds, sizeof seconds, "%.3f s", std::chrono::duration<double>(r.elapsed).count());
  page += row("time", seconds) + "</table>\n";
  page += section("Command", command_line(e));
  std::string png;
  if (out) {
    page += section("Log", log_lines(out->log));
    page += section("Serial (COM1)", serial_lines(*out));
    if (out->mode == boot_mode::host) page += section("Screen", request::screen_lines(out->screen, request::screen_form::text, false));
    std::string trace;
    for (auto& ev : out->trace) trace += escaped(describe(ev)) + "\n"; // one line per event, whatever text it holds
    for (auto& note : cut_notes(*out)) trace += note + "\n";
    page += section("Trace", trace);
    if (has_screen(*out)) {
      png = dir + "/entries/" + e.name + ".png";
      // The page lies in entries/ beside the picture, so the link is the bare file name, encoded,
      // while the path on disk uses the name as it is.
      page += "<h2>Screen at the end</h2>\n<p><img src=\"" + url_encoded(e.name) + ".png\" alt=\"the screen\"></p>\n";
    }
  }
  // log_text must be filled in before this call; write_log does that first.
  page += section("The whole log", r.log_text);
  page += html_tail;
  // png is set only where out is not null. The picture comes before the page, so an exception
  // there leaves no page behind, and write_log keeps its message in log_error.
  if (!png.empty()) request::write_screenshot(*out, png);
  write_new_file(dir + "/entries/" + e.name + ".html", page);
}

} // namespace tovrask::suite

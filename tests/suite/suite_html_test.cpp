// `tovrask suite --html DIR`: the report rendered by headless chromium, its text and links read back, and its folder's rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <set>

#include "grader_fixture.h"

namespace {

namespace fs = std::filesystem;
using suite_test::grader_suite_tool;

// Every file under the test's folder but the reports', with its size: what a run must leave as it was.
std::set<std::string> files_outside(const std::string& dir, const std::set<std::string>& reports) {
  // Compared before and after a run, the set shows files added, removed or changed in size;
  // contents are not read.
  std::set<std::string> out;
  for (auto& f : fs::recursive_directory_iterator(dir)) {
    auto rel = fs::relative(f.path(), dir).string();
    // Only the first path component is looked up: "rep/entries/host.html" gives "rep", and "rep"
    // itself has no slash and stays whole, so the folder is left out too. The .out and .err files
    // are shell()'s own captures, rewritten by each command.
    if (reports.count(rel.substr(0, rel.find('/'))) || rel.rfind(".out", 0) == 0 || rel.rfind(".err", 0) == 0) continue;
    out.insert(rel + (f.is_regular_file() ? " " + std::to_string(f.file_size()) : ""));
  }
  return out;
}

// Adds a browser to the grader fixture, so that pages are judged as parsed and rendered, not just
// as written.
class html_report : public grader_suite_tool {
protected:
  // The page as chromium renders it (its DOM after loading, no script in it), or its picture.
  e2e::tool_result chromium(const std::string& page, const std::string& what) {
    // A new profile for each start, so no state or lock of an earlier browser is met; it is
    // removed once the browser has ended.
    std::string profile = dir_ + "/.chromium-" + std::to_string(++profiles_);
    // shell() waits without a limit of its own, so timeout ends a browser that hangs after 120
    // seconds.
    std::string cmd = "timeout 120 '" CHROMIUM "' --headless --disable-gpu --no-first-run --disable-background-networking "
                      "--disable-component-update --disable-sync --window-size=1200,900 --user-data-dir='" + profile + "' ";
    // Chromium refuses to start as root with its sandbox on.
    if (::geteuid() == 0) cmd += "--no-sandbox ";
    // The option text is inserted as it is, so a caller quotes any path in it.
    auto r = shell(cmd + what + " 'file://" + dir_ + "/" + page + "'");
    fs::remove_all(profile);
    return r;
  }
  int profiles_ = 0;
};

TEST_F(html_report, read_in_a_browser) {
  // Taken before the run and compared before chromium starts, which would leave files of its own.
  // The log folders are exempt because the suite writes them with or without a report.
  auto before = files_outside(dir_, {"rep", "logs", "logs.old"});
  auto r = run({"g.suite", "--html", "rep"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(files_outside(dir_, {"rep", "logs", "logs.old"}), before) << "the report writes only inside its folder";
  std::string index = read("rep/index.html");
  EXPECT_EQ(index.find("<script"), std::string::npos) << "readable without JavaScript";

  auto dom = chromium("rep/index.html", "--dump-dom");
  ASSERT_EQ(dom.code, 0) << dom.err;
  std::string hv = TOVRASK_HV;
  // Rows the hypervisors (and the entry with none), columns the first groups and backends, a link per entry coloured
  // by its result.
  for (const std::string& text : std::vector<std::string>{
           "<th>reference<br>qemu</th><th>pc<br>machine</th><th>student<br>qemu</th><th>student<br>machine</th><th>(no group)<br>machine</th>",
           "<tr><th>hypervisor " + hv + "</th><td class=\"met\"><a class=\"met\" href=\"entries/ref-qemu.html\"",
           ">ref-qemu: PASS (met)</a>", ">ref-broken-qemu: FAIL (met)</a>", ">ref-pc: PASS (met)</a>",
           "<tr><th>hypervisor missing.elf</th><td></td><td></td><td class=\"unmet\"><a class=\"unmet\" href=\"entries/missing-qemu.html\"",
           ">missing-qemu: ERROR (unmet)</a>", "<tr><th>host</th>", ">HOST-END (met)</a>",
           "5 met, 4 unmet, 0 skipped",
           "<li>hypervisor " + hv + ": machine 2 met, 0 unmet; qemu 2 met, 0 unmet; the backends agree</li>",
       })
    EXPECT_NE(dom.out.find(text), std::string::npos) << text << "\n" << dom.out;
  // Links are relative to index.html, so each target is looked up under rep.
  std::regex href("href=\"([^\"]+)\"");
  size_t links = 0;
  for (auto m = std::sregex_iterator(dom.out.begin(), dom.out.end(), href); m != std::sregex_iterator(); ++m, ++links)
    EXPECT_TRUE(exists("rep/" + (*m)[1].str())) << (*m)[1];
  // One link per entry of the suite; the count also keeps the loop above from passing on a page
  // with no links.
  EXPECT_EQ(links, 9u);

  struct page {
    std::string name;
    std::vector<std::string> texts;
  } pages[] = {
      {"ref-qemu", {"met: PASS as expected (exit hypercall with status 0)", "<th>backend</th><td>qemu</td>",
                    "serial: tovrask-hv: end exit_hypercall: exit hypercall with status 0x0\n", "tovrask run --backend=qemu"}},
      {"ref-broken-pc", {"<th>fault</th><td>eax-clobbered</td>", "serial: tovrask-hv: guest entry", "<h2>Trace</h2>"}},
      {"text-pc", {"UNMET: ERROR, expected PASS (hypervisor notes.txt: not an ELF file)",
                   "<th>reason</th><td>hypervisor notes.txt: not an ELF file</td>"}},
      {"host", {"<th>hypervisor</th><td>none</td>", "<h2>Screen at the end</h2>", "<img src=\"host.png\"", "Double fault!"}},
  };
  for (auto& p : pages) {
    SCOPED_TRACE(p.name);
    auto shown = chromium("rep/entries/" + p.name + ".html", "--dump-dom");
    for (auto& text : p.texts) EXPECT_NE(shown.out.find(text), std::string::npos) << text << "\n" << shown.out;
  }
  // A PNG file starts with one non-text byte and then these three letters, hence the offset of 1.
  EXPECT_EQ(read("rep/entries/host.png").substr(1, 3), "PNG");
  EXPECT_FALSE(exists("rep/entries/ref-pc.png")) << "a guest run shows no screen of its own";

  auto shot = chromium("rep/index.html", "--screenshot='" + dir_ + "/index.png'");
  EXPECT_EQ(shot.code, 0) << shot.err;
  EXPECT_EQ(read("index.png").substr(1, 3), "PNG");
  EXPECT_GT(read("index.png").size(), 10'000u) << "a page with a table on it";
}

// Goes from a folder the command may replace to ones it must refuse, each refusal with code 2. The
// runs pick host or ref-pc alone, both met, so a successful run gives 0.
TEST_F(html_report, a_folder_of_the_users_is_never_emptied) {
  ASSERT_EQ(run({"g.suite", "host", "--html", "rep"}).code, 0);
  ASSERT_EQ(run({"g.suite", "ref-pc", "--html", "rep"}).code, 0); // its own folder, emptied and written again
  EXPECT_TRUE(exists("rep/entries/ref-pc.html"));
  EXPECT_FALSE(exists("rep/entries/host.html"));
  // One foreign file is enough to refuse the whole folder, though the command made the rest; the
  // page from the run before must survive.
  write("rep/mine.txt", "a file of the user's\n");
  auto r = run({"g.suite", "ref-pc", "--html", "rep"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "tovrask: --html rep: is not a report folder this command made (mine.txt); not emptied\n");
  EXPECT_TRUE(exists("rep/entries/ref-pc.html"));
  // A folder the command never wrote to is refused as well, even though it holds only an HTML
  // file.
  fs::create_directories(dir_ + "/notes");
  write("notes/a.html", "<p>mine</p>");
  EXPECT_EQ(run({"g.suite", "ref-pc", "--html", "notes"}).code, 2);
  EXPECT_EQ(read("notes/a.html"), "<p>mine</p>");
  // The parent no/such does not exist, and the refusal must not leave part of the path behind.
  r = run({"g.suite", "ref-pc", "--html", "no/such/rep"});
  EXPECT_EQ(r.code, 2) << "only the folder itself is made";
  EXPECT_FALSE(exists("no"));
}

} // namespace

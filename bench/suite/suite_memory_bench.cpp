// tovrask suite's peak memory against its number of entries: suites of N and 10 N entries whose guests each fill the
// log (1 MiB) and the trace (10,000 events), run with every report asked for; prints the peak RSS of each.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/hex.h"
#include "core/program.h"

namespace {

namespace fs = std::filesystem;

std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// test_main made a loop that prints a 4000-byte text (put at 0x300000 first) with sim_print, until the budget ends
// it: the log reaches its 1 MiB and the trace its 10,000 events, the largest outcome a run gives.
std::string printing_entry(const tovrask::program& p, int i) {
  constexpr uint32_t text = 0x300000;
  uint32_t at = p.image.symbols().address_of("test_main");
  std::string code = "\x68" + le32(text);
  code += "\xe8" + le32(p.image.symbols().address_of("sim_print") - (at + 10));
  code += "\x83\xc4\x04";
  code += std::string("\xeb\xf1", 2);
  return "[e" + std::to_string(i) + "]\nimage = " TOVRASK_IMAGE "\nbudget = 400000\nexpect = TIMEOUT\npatch = " + tovrask::hex(text) +
         "=" + tovrask::hex_bytes(std::string(4000, 'x') + std::string(1, '\0')) + "\npatch = test_main=" + tovrask::hex_bytes(code) + "\n";
}

// TOOL: the tovrask to measure (another build's, for a figure before a change); the one built beside this by default.
const char* tool() {
  const char* t = std::getenv("TOOL");
  return t && *t ? t : TOVRASK_TOOL;
}

// The peak resident size, in KiB, of the largest process of one `tovrask suite` run (the suite or a worker), as
// wait4(2) reports it; the suite's exit status must be 0.
long peak_kib(const std::string& dir, const std::string& file, unsigned jobs) {
  std::string out = dir + "/out";
  std::fflush(stdout); // nothing buffered is written twice
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string j = std::to_string(jobs), logs = dir + "/logs", json = dir + "/r.json", junit = dir + "/r.xml";
    std::freopen(out.c_str(), "w", stdout);
    ::execl(tool(), tool(), "suite", file.c_str(), "-j", j.c_str(), "--tap", "--json", json.c_str(), "--junit",
            junit.c_str(), "--logs", logs.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage use{};
  if (pid < 0 || ::wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "suite_memory_bench: tovrask suite %s ended with status %d\n", file.c_str(), status);
    std::exit(1);
  }
  return use.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
  int small = argc > 1 ? std::atoi(argv[1]) : 20;
  unsigned jobs = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 8;
  if (small < 1 || jobs < 1) {
    std::fprintf(stderr, "usage: suite_memory_bench [ENTRIES [JOBS]]\n");
    return 2;
  }
  char tmpl[] = "/tmp/tovrask_suite_memory_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  auto image = tovrask::program::load(TOVRASK_IMAGE);
  std::printf("suite_memory_bench: entries that each fill the log and the trace, --tap --json --junit --logs, -j %u\n", jobs);
  long peaks[2];
  int counts[2] = {small, 10 * small};
  for (int k = 0; k < 2; ++k) {
    std::string file = dir + "/s" + std::to_string(counts[k]) + ".suite";
    std::ofstream f(file);
    for (int i = 0; i < counts[k]; ++i) f << printing_entry(image, i);
    f.close();
    peaks[k] = peak_kib(dir, file, jobs);
    std::printf("%5d entries: peak RSS %7.1f MiB, JSON report %7.1f MiB\n", counts[k], peaks[k] / 1024.0,
                static_cast<double>(fs::file_size(dir + "/r.json")) / (1 << 20));
    fs::remove_all(dir + "/logs");
    fs::remove_all(dir + "/logs.old");
  }
  std::printf("peak RSS with 10x the entries: %.2fx\n", static_cast<double>(peaks[1]) / static_cast<double>(peaks[0]));
  fs::remove_all(dir);
  return 0;
}

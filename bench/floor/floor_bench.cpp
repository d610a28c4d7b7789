// Whole processes against their goals: each run of the tool side by side with the same on QEMU or with `tovrask --help`, in turn, in one run of this program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using command = std::vector<std::string>;

// One process to its end, its output thrown away; its wall time in seconds.
// A command that ends otherwise than it should ends the benchmark: a figure
// of a failing run is no figure.
double timed(const command& c, int expected_status) {
  std::vector<char*> argv;
  for (auto& a : c) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = clock_type::now();
  pid_t pid;
  int started = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  int status = 0;
  if (started == 0) waitpid(pid, &status, 0);
  double s = std::chrono::duration<double>(clock_type::now() - t0).count();
  if (started != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != expected_status) {
    std::string line;
    for (auto& a : c) line += a + " ";
    std::fprintf(stderr, "floor_bench: %sdid not exit %d\n", line.c_str(), expected_status);
    std::exit(1);
  }
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct pair_figures {
  double a = 0, b = 0, ratio = 0; // medians of A's and B's times, and of B/A pair by pair
};

// A and B in turn, after one run of each not counted: the ratio of each
// pair, so that a drift in the machine's speed moves both sides of it.
pair_figures side_by_side(const command& a, const command& b, int runs, int a_status = 0, int b_status = 0) {
  timed(a, a_status);
  timed(b, b_status);
  std::vector<double> as, bs, ratios;
  for (int i = 0; i < runs; ++i) {
    as.push_back(timed(a, a_status));
    bs.push_back(timed(b, b_status));
    ratios.push_back(bs.back() / as.back());
  }
  return {median(as), median(bs), median(ratios)};
}

// `goal` is how many times B's time A's must be at least (`at_least`), or
// at most how many times B's A's may be (the floor).
void line(const char* what, const char* against, const pair_figures& f, bool at_least, double goal) {
  const double shown = at_least ? f.ratio : 1 / f.ratio;
  const bool met = at_least ? shown >= goal : shown <= goal;
  std::printf("%-36s %9.1f ms   %-28s %9.1f ms   %6.1fx  goal %s %4.1fx: %s\n", what, f.a * 1e3, against, f.b * 1e3, shown,
              at_least ? ">=" : "<=", goal, met ? "met" : "NOT met");
  std::fflush(stdout);
}

// A grader's entries: the bare-metal hypervisor with the image as its
// guest, every fault kind in turn, on the PC or on QEMU.
std::string hypervisor_suite(int entries, bool qemu) {
  const char* const fault[] = {"none", "eax-clobbered", "store-skipped", "exit-returns", "frame-eip-wrong", "set-handler-ignored"};
  const char* const expect[] = {"PASS", "FAIL", "FAIL", "CRASH", "FAIL", "CRASH"};
  std::string s;
  for (int i = 0; i < entries; ++i) {
    s += "[h" + std::to_string(i) + "]\nimage = " TOVRASK_IMAGE "\nhypervisor = " TOVRASK_HV "\n";
    if (qemu) s += "backend = qemu\n";
    s += std::string("hv-fault = ") + fault[i % 6] + "\nexpect = " + expect[i % 6] + "\n";
  }
  return s;
}

} // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string tool = TOVRASK_TOOL, image = TOVRASK_IMAGE, hv = TOVRASK_HV;
  char folder[] = "/tmp/tovrask_floor_bench_XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string dir = folder;

  const command help{tool, "--help"};
  const command host{tool, "run", "--mode", "host", image, "--screen", "none"};
  const command qemu_host{tool, "run", "--mode", "host", image, "--screen", "none", "--backend", "qemu"};
  const command guest{tool, "run", image};
  const command hosted{tool, "run", image, "--hypervisor", hv};
  const command qemu_guest{tool, "run", image, "--backend", "qemu"};
  const command hosted_faults{tool, "faults", image, "--hypervisor", hv};
  const command qemu_faults{tool, "faults", image, "--backend", "qemu", "--timeout", "120"};

  // The PC's suite is as many entries as take about as long as QEMU's.
  const int pc_entries = 240, qemu_entries = 12;
  const std::string pc_suite = dir + "/pc.suite", qemu_suite = dir + "/qemu.suite";
  std::ofstream(pc_suite) << hypervisor_suite(pc_entries, false);
  std::ofstream(qemu_suite) << hypervisor_suite(qemu_entries, true);
  const command pc_entries_run{tool, "suite", pc_suite, "-j", "4", "--logs", dir + "/pc-logs"};
  const command qemu_entries_run{tool, "suite", qemu_suite, "-j", "4", "--logs", dir + "/qemu-logs"};

  std::printf("floor_bench: whole processes, each pair in turn, %d pairs after one not counted; medians\n\n", runs);
  auto floor = side_by_side(guest, help, runs);
  line("guest run", "tovrask --help", floor, false, 1.5);
  line("host run", "the same on QEMU (-kernel)", side_by_side(host, qemu_host, runs), true, 20);
  line("hypervisor and guest on the PC", "run --backend qemu", side_by_side(hosted, qemu_guest, runs), true, 12);
  line("faults --hypervisor", "faults --backend qemu", side_by_side(hosted_faults, qemu_faults, std::max(1, runs / 2)), true, 25);
  // Entries a second: the PC's suite holds 20 times QEMU's entries.
  auto suites = side_by_side(pc_entries_run, qemu_entries_run, std::max(1, runs / 2));
  const double scale = double(pc_entries) / qemu_entries;
  std::printf("%-36s %9.0f /s   %-28s %9.1f /s   %6.1fx  goal >= 20.0x: %s\n", "hypervisor suite entries, -j 4", pc_entries / suites.a,
              "the same on QEMU", qemu_entries / suites.b, suites.ratio * scale, suites.ratio * scale >= 20 ? "met" : "NOT met");
  std::printf("%-36s %9.1f ms\n", "the process floor, tovrask --help", floor.b * 1e3);
  fs::remove_all(dir);
  return 0;
}

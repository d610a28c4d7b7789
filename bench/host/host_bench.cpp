// The machine and QEMU side by side: host runs, guest runs (in process and under the bare-metal hypervisor on
// QEMU), as whole processes, the eight host fault cases and the guest fault matrix.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "qemu_run.h"
#include "qemu_run.h"
#include "run/host_faults.h"
#include "run/machine.h"
#include "judge/verdict.h"
#include "support/loaded_image.h"

// Measures the same work on the machine and on QEMU, then prints one table of times and ratios.
// Each measured call checks its own outcome through expect where it has one, and a wrong one ends
// the program before the table is printed. Times stay in seconds until line() turns them into
// milliseconds. The order in main matters: the fault cases run first, while the process has no
// engine yet, and their verdicts are kept for the comparison with QEMU near the end.
extern char** environ;

using namespace tovrask;
using clock_type = std::chrono::steady_clock;

namespace {

const program& image() { return tovrask::loaded_image(TOVRASK_IMAGE); }

double seconds_of(const std::function<void()>& fn) {
  auto t0 = clock_type::now();
  fn();
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Sorts the samples and takes the one at index size / 2: for 9 runs the fifth smallest, for 18 the
// tenth, which is the upper of the two middle ones. The runs count must be at least 1, since an
// empty list has no such element; main keeps to this.
double median_of(int runs, const std::function<void()>& fn) {
  std::vector<double> s;
  for (int i = 0; i < runs; ++i) s.push_back(seconds_of(fn));
  std::sort(s.begin(), s.end());
  return s[s.size() / 2];
}

void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "host_bench: %s\n", what);
    std::exit(1);
  }
}

machine_config host_config() {
  machine_config c;
  c.mode = boot_mode::host;
  return c;
}

// Building the machine and judging its outcome fall inside the timed call, so the in-process
// figures cover more than the run itself.
void host_run() {
  machine m(image(), host_config());
  expect(judge(m.run()).verdict == verdict::host_end, "the in-process host run did not end on the double-fault screen");
}

void guest_run() {
  machine m(image(), machine_config{});
  expect(judge(m.run()).verdict == verdict::pass, "the guest run did not pass");
}

// An empty patch gives the plain boot. Otherwise the patch text is resolved against the image's
// symbols into an address and bytes, so a fault case from the machine's own list can be applied to
// the QEMU boot.
qemu::run_options qemu_kernel(std::string_view patch = {}) {
  qemu::run_options o;
  o.kernel = TOVRASK_IMAGE;
  if (!patch.empty()) {
    memory_patch p = parse_patch(patch, image().image.symbols());
    o.patches.push_back({p.address, p.bytes});
  }
  return o;
}

void qemu_run() {
  auto q = qemu::run_qemu(qemu_kernel());
  expect(judge(q).verdict == verdict::host_end, "the QEMU host run did not end on the double-fault screen");
}

// The args leave out the program name, which is put in front here, and the closing null is added
// as posix_spawn requires. Only standard output is silenced, so the tool's error messages still
// show.
void tool_run(std::vector<const char*> args, int expected_status) {
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(TOVRASK_TOOL)};
  for (auto* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  pid_t pid;
  expect(posix_spawn(&pid, TOVRASK_TOOL, &quiet, nullptr, argv.data(), environ) == 0, "cannot start the tool");
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&quiet);
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; a child
  // killed by a signal fails here too.
  expect(WIFEXITED(status) && WEXITSTATUS(status) == expected_status, "the tool ended with another status");
}

// The ratio is b / a, so above 1 means that a was quicker. With a = 0.002 s, b = 0.1 s and a goal
// of 10 it prints 2.000 ms, 100.0 ms, ratio 50.0 and "met". A goal of 0 prints no goal at all.
void line(const char* what, double a, const char* against, double b, double goal) {
  std::printf("%-44s %10.3f ms   %-24s %9.1f ms   ratio %7.1f", what, a * 1e3, against, b * 1e3, b / a);
  if (goal > 0) std::printf("  (goal %.0f: %s)", goal, b / a >= goal ? "met" : "NOT met");
  std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
  // An argument that is no number reads as 0 and is raised to 1. The default of 9 means 180
  // samples for the warm in-process runs, 18 for most tool runs and 3 for the fault matrix on
  // QEMU.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const char* host_args[] = {"run", "--mode", "host", TOVRASK_IMAGE, "--screen", "none"};
  const char* guest_args[] = {"run", TOVRASK_IMAGE};
  const char* qemu_guest_args[] = {"run", TOVRASK_IMAGE, "--backend", "qemu"};
  const char* faults_args[] = {"faults", TOVRASK_IMAGE};
  const char* qemu_faults_args[] = {"faults", TOVRASK_IMAGE, "--backend", "qemu", "--timeout", "120"};
  // The bare-metal hypervisor with the image as its guest, on the PC and on QEMU.
  const char* hosted_args[] = {"run", TOVRASK_IMAGE, "--hypervisor", TOVRASK_HV};
  const char* hosted_faults_args[] = {"faults", TOVRASK_IMAGE, "--hypervisor", TOVRASK_HV};

  // The eight host fault cases first, in a process that has run nothing
  // yet (engines and translations made on the way), then again.
  std::vector<std::pair<std::string, verdict>> matrix;
  // Timed once, without a median, because only the first call meets a process without engines.
  double matrix_in_process = seconds_of([&] {
    for (auto& r : host_fault_matrix(image(), host_config())) matrix.emplace_back(r.fault->name, r.judged.verdict);
  });
  double host_cold = seconds_of([] {
    machine_config c = host_config();
    c.loader.mem_upper = 32768; // another memory size: a new engine, translation included
    machine m(image(), c);
    expect(judge(m.run()).verdict == verdict::host_end, "the host run on a new engine did not end on the double-fault screen");
  });
  double host_warm = median_of(runs * 20, host_run);
  double guest_warm = median_of(runs * 20, guest_run);
  double qemu = median_of(runs, qemu_run);
  // Exit status 0 is expected of the host run as well, although its verdict in process is host_end
  // and not pass.
  double tool_host = median_of(runs * 2, [&] { tool_run({std::begin(host_args), std::end(host_args)}, 0); });
  double tool_guest = median_of(runs * 2, [&] { tool_run({std::begin(guest_args), std::end(guest_args)}, 0); });
  double tool_qemu_guest = median_of(runs, [&] { tool_run({std::begin(qemu_guest_args), std::end(qemu_guest_args)}, 0); });
  double tool_faults = median_of(runs * 2, [&] { tool_run({std::begin(faults_args), std::end(faults_args)}, 0); });
  double tool_qemu_faults = median_of(std::max(1, runs / 3), [&] { tool_run({std::begin(qemu_faults_args), std::end(qemu_faults_args)}, 0); });

  double tool_hosted = median_of(runs * 2, [&] { tool_run({std::begin(hosted_args), std::end(hosted_args)}, 0); });
  double tool_hosted_faults = median_of(runs, [&] { tool_run({std::begin(hosted_faults_args), std::end(hosted_faults_args)}, 0); });
  double matrix_again = median_of(runs, [] { host_fault_matrix(image(), host_config()); });
  // Cases are matched by position, not by name: n steps through the recorded verdicts while the
  // loop walks host_faults(), so both must list the faults in the same order.
  double matrix_qemu = seconds_of([&] {
    size_t n = 0;
    for (auto& f : host_faults()) {
      auto q = qemu::run_qemu(qemu_kernel(f.patch));
      expect(judge(q).verdict == matrix[n++].second, "QEMU and the machine differ on a fault case");
    }
  });

  std::printf("tovrask host bench, %d runs each (medians; QEMU 7.2 -kernel, TCG)\n\n", runs);
  line("host run in process (engine kept)", host_warm, "QEMU -kernel run", qemu, 0);
  line("host run in process (first, new engine)", host_cold, "QEMU -kernel run", qemu, 0);
  line("guest run in process (engine kept)", guest_warm, "QEMU -kernel host run", qemu, 0);
  line("whole tool, host run (a process)", tool_host, "QEMU -kernel run", qemu, 10);
  line("whole tool, guest run (a process)", tool_guest, "QEMU -kernel host run", qemu, 10);
  line("whole tool, guest run in process", tool_guest, "run --backend qemu", tool_qemu_guest, 0);
  line("whole tool, guest fault matrix in process", tool_faults, "faults --backend qemu", tool_qemu_faults, 0);
  // The baseline here is the figure already used two rows above; several rows share one QEMU
  // measurement, so a disturbed one shifts all of them together.
  line("whole tool, hypervisor and guest on the PC", tool_hosted, "run --backend qemu", tool_qemu_guest, 20);
  line("whole tool, fault matrix via the hypervisor", tool_hosted_faults, "faults --backend qemu", tool_qemu_faults, 0);
  line("8 host fault cases, a fresh process", matrix_in_process, "8 QEMU -kernel boots", matrix_qemu, 50);
  line("8 host fault cases, engines kept", matrix_again, "8 QEMU -kernel boots", matrix_qemu, 50);
  std::printf("\nfault cases:");
  for (auto& [name, v] : matrix) std::printf(" %s=%s", name.c_str(), std::string(name_of(v)).c_str());
  std::printf("\n");
}

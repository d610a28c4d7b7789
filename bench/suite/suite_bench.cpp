// tovrask suite on a generated 1,000-entry suite of in-process runs, against one `tovrask run` process per entry and
// against QEMU booting a sample of the host entries, and a grader's hypervisor entries on the PC and on QEMU; prints
// entries per second for each.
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
#include <thread>
#include <vector>

#include "suite/suite_file.h"

// Writes suite files into a temporary directory, times the tovrask tool on them as a child
// process, and prints seconds and entries per second for each. The generated text carries the
// expected outcome of every entry, so each suite run checks results as well as speed. One of these
// files is also parsed here and its entries are spawned one process each, for comparison with the
// suite command. The later ratios reuse the earlier times, so the measurements in main must keep
// their order.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// The steady clock keeps a change of system time during a run out of the result.
double since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

// Paired by index with `hv_expect`: a fault added or moved here needs its expected outcome at the
// same place there, and the `% 6` in both generators must follow the new length.
const char* const hv[] = {"none", "eax-clobbered", "store-skipped", "exit-returns", "frame-eip-wrong", "set-handler-ignored"};
const char* const hv_expect[] = {"PASS", "FAIL", "FAIL", "CRASH", "FAIL", "CRASH"};

// Guest and host runs with options mixed by position: memory sizes, frames,
// hypervisor faults, command lines, modules, record placements, host fault patches.
std::string generated_suite(int entries, const std::string& image, const std::string& module, bool qemu_only) {
  // Also a pair read with one index. The empty first patch means an unpatched run, for which no
  // patch line is written.
  const char* patch[] = {"", "test_main=cc", "test_main=0f0b", "test_main=31c9f7f1", "test_main=b8ffffffffc3"};
  const char* patch_expect[] = {"HOST-END", "CRASH", "CRASH", "CRASH", "FAIL"};
  std::string s;
  for (int i = 0; i < entries; ++i) {
    // In the mixed suite even positions are guest runs and odd ones host runs.
    bool host = qemu_only || i % 2;
    s += "[e" + std::to_string(i) + "]\nimage = " + image + "\n";
    if (!host) {
      // Halving numbers the guest runs 0, 1, 2 and so on. Taking `i % 6` directly would reach only
      // faults 0, 2 and 4, since `i` is even here.
      int k = i / 2;
      // Seven sizes in turn, from 17 to 209 (17 + 6 * 32).
      s += "memory = " + std::to_string(17 + (k % 7) * 32) + "\n";
      if (k % 5 == 1) s += "frames = " + std::to_string(4100 + k) + "\n";
      s += std::string("hv-fault = ") + hv[k % 6] + "\nexpect = " + hv_expect[k % 6] + "\n";
      continue;
    }
    int k = qemu_only ? i : i / 2;
    s += "mode = host\n";
    if (qemu_only) s += "backend = qemu\n";
    if (k % 3 == 1) s += "cmdline = /boot/kernel a=" + std::to_string(k) + " verbose\n";
    if (k % 4 == 2) s += "module = " + module + ",mod" + std::to_string(k) + "\n";
    // This option and the record placement go only to in-process entries, so the QEMU text never
    // holds them.
    if (!qemu_only && k % 6 == 3) s += "mem-upper = " + std::to_string(20000 + k * 64) + "\n";
    if (!qemu_only && k % 10 == 7) s += "record-at = 0x80000\n";
    const int p = k % 5;
    if (*patch[p]) s += std::string("patch = ") + patch[p] + "\n";
    s += std::string("expect = ") + patch_expect[p] + "\n";
  }
  return s;
}

// A grader's entries: the bare-metal hypervisor with the image as its guest,
// every fault kind at two memory sizes, on the PC or on QEMU.
std::string hypervisor_suite(int entries, const std::string& image, bool qemu) {
  std::string s;
  for (int i = 0; i < entries; ++i) {
    s += "[h" + std::to_string(i) + "]\nimage = " + image + "\nhypervisor = " TOVRASK_HV "\n";
    if (qemu) s += "backend = qemu\n";
    // Six entries per size: 0 to 5 get 32 and 6 to 11 get 64, so 12 entries cover each fault at
    // both sizes. That is why main never asks for fewer than 12.
    s += std::string("memory = ") + (i / 6 % 2 ? "64" : "32") + "\n";
    s += std::string("hv-fault = ") + hv[i % 6] + "\nexpect = " + hv_expect[i % 6] + "\n";
  }
  return s;
}

// `tovrask suite` on the file; the best of `times` wall times.
double time_suite(const std::string& file, unsigned jobs, int times, const std::string& logs) {
  double best = 1e9;
  for (int n = 0; n < times; ++n) {
    std::string cmd = "'" TOVRASK_TOOL "' suite '" + file + "' -j " + std::to_string(jobs) + " --logs '" + logs + "' >/dev/null";
    auto t = clock_type::now();
    int rc = std::system(cmd.c_str());
    double s = since(t);
    // A failed run must not count as a fast one, so the whole benchmark stops. The temporary
    // directory is left in place then.
    if (rc != 0) {
      std::fprintf(stderr, "suite_bench: %s exited %d\n", cmd.c_str(), rc);
      std::exit(1);
    }
    best = std::min(best, s);
  }
  return best;
}

// One `tovrask run` process per entry, `jobs` at a time.
double time_processes(const tovrask::suite::suite& s, unsigned jobs) {
  auto t = clock_type::now();
  size_t next = 0, running = 0;
  auto start = [&](const tovrask::suite::entry& e) {
    std::vector<std::string> args{TOVRASK_TOOL, "run"};
    args.insert(args.end(), e.run_args.begin(), e.run_args.end());
    std::vector<char*> argv;
    // `argv` points into the strings of `args`, so `args` must be complete before this loop and
    // outlive the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, TOVRASK_TOOL, &fa, nullptr, argv.data(), environ) != 0) {
      std::perror("posix_spawn");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
  };
  while (next < s.entries.size() || running) {
    while (running < jobs && next < s.entries.size()) {
      start(s.entries[next++]);
      ++running;
    }
    int status;
    // Waits for any child, which works because this process has no other children at this point.
    if (::wait(&status) > 0) --running;
  }
  return since(t);
}

} // namespace

int main(int argc, char** argv) {
  int entries = argc > 1 ? std::atoi(argv[1]) : 1000;
  int qemu_sample = argc > 2 ? std::atoi(argv[2]) : 30;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/tovrask_suite_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::string module = dir + "/module.bin";
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // child process reads it. The suite files below rely on the same thing.
  std::ofstream(module) << std::string(4096, 'm');

  std::string file = dir + "/bench.suite", qemu_file = dir + "/qemu.suite", same_file = dir + "/same.suite";
  std::ofstream(file) << generated_suite(entries, TOVRASK_IMAGE, module, false);
  std::ofstream(qemu_file) << generated_suite(qemu_sample, TOVRASK_IMAGE, module, true);
  // The QEMU sample's boots on the in-process machine: the same text without the backend.
  {
    std::string t = generated_suite(qemu_sample, TOVRASK_IMAGE, module, true);
    // 15 is the length of the searched line with its newline; the two must change together.
    for (size_t at; (at = t.find("backend = qemu\n")) != std::string::npos;) t.erase(at, 15);
    std::ofstream(same_file) << t;
  }

  std::printf("suite_bench: %d entries (half guest, half host, mixed options), %u cores, -j %u\n", entries, jobs, jobs);
  double suite_s = time_suite(file, jobs, 5, dir + "/logs");
  std::printf("tovrask suite -j %u:          %8.3f s   %9.0f entries/s   (best of 5)\n", jobs, suite_s, entries / suite_s);
  double one_s = time_suite(file, 1, 3, dir + "/logs");
  std::printf("tovrask suite -j 1:           %8.3f s   %9.0f entries/s   (best of 3)\n", one_s, entries / one_s);

  // Parsed before the timer in `time_processes` starts, so reading the file is not charged to the
  // separate processes.
  auto parsed = tovrask::suite::read_suite(file);
  double proc_s = time_processes(parsed, jobs);
  std::printf("tovrask run per entry (%u at once): %8.3f s   %9.0f entries/s   suite is %.1fx faster\n", jobs, proc_s,
              entries / proc_s, proc_s / suite_s);

  double qemu_s = time_suite(qemu_file, jobs, 1, dir + "/qlogs");
  double same_s = time_suite(same_file, jobs, 5, dir + "/slogs");
  std::printf("QEMU sample: %d host entries (-kernel), -j %u: %8.3f s   %9.1f entries/s\n", qemu_sample, jobs, qemu_s, qemu_sample / qemu_s);
  std::printf("the same %d boots in-process, -j %u:     %8.3f s   %9.0f entries/s\n", qemu_sample, jobs, same_s, qemu_sample / same_s);
  // Compares rates, not times, since the two suites differ in size: 1,000 entries in 0.5 s against
  // 30 in 3 s gives 2000 / 10 = 200x.
  std::printf("in-process suite (%d entries) against QEMU, entries/s: %.0fx\n", entries, (entries / suite_s) / (qemu_sample / qemu_s));
  // The goals are only printed; missing one does not change the exit status.
  std::printf("goals: >= 2000 entries/s: %s; >= 50x QEMU: %s\n", entries / suite_s >= 2000 ? "met" : "NOT met",
              (entries / suite_s) / (qemu_sample / qemu_s) >= 50 ? "met" : "NOT met");

  // Hypervisor entries, a tenth as many on the PC and a sample on QEMU.
  const int hosted = std::max(12, entries / 10), hosted_qemu = 12;
  std::string hv_file = dir + "/hv.suite", hv_qemu_file = dir + "/hvq.suite";
  std::ofstream(hv_file) << hypervisor_suite(hosted, TOVRASK_IMAGE, false);
  std::ofstream(hv_qemu_file) << hypervisor_suite(hosted_qemu, TOVRASK_IMAGE, true);
  double hv_s = time_suite(hv_file, jobs, 3, dir + "/hlogs");
  double hv_qemu_s = time_suite(hv_qemu_file, jobs, 1, dir + "/hqlogs");
  std::printf("hypervisor entries on the PC: %d, -j %u:  %8.3f s   %9.0f entries/s\n", hosted, jobs, hv_s, hosted / hv_s);
  std::printf("hypervisor entries on QEMU: %d, -j %u:    %8.3f s   %9.1f entries/s   the PC is %.0fx\n", hosted_qemu, jobs,
              hv_qemu_s, hosted_qemu / hv_qemu_s, (hosted / hv_s) / (hosted_qemu / hv_qemu_s));
  // Setting KEEP to anything, even an empty value, keeps the suites and logs.
  if (!std::getenv("KEEP")) fs::remove_all(dir);
  else std::printf("kept %s\n", dir.c_str());
  return 0;
}

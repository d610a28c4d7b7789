// Wall time of the kernel's default host run on QEMU: median of several runs,
// under QEMU's own multiboot loader and through the GRUB ISO.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qemu_run.h"

using namespace tovrask::qemu;

namespace {

// Wall and kernel times are in seconds and summarise the whole series, while exchanges is the
// count from the last run alone.
struct figures {
  double wall_median, wall_min, wall_max, kernel_median;
  unsigned long exchanges;
};

// Takes a copy, so sorting leaves the caller's samples in run order. The vector must not be empty;
// for an even count the upper middle value is returned.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

figures measure(const run_options& o, int runs) {
  std::vector<double> wall, kernel;
  unsigned long exchanges = 0;
  for (int i = 0; i < runs; ++i) {
    tovrask::outcome out = run_qemu(o);
    // Only a run that stops in the spin with exactly two log entries counts. One that ends
    // otherwise stops the program, so no figures are printed for its series.
    if (out.end.reason != tovrask::stop_reason::spin || out.log.size() != 2) {
      std::fprintf(stderr, "run %d did not end on the double-fault spin (%s)\n", i, out.qemu->end_kind.c_str());
      std::exit(1);
    }
    wall.push_back(out.qemu->wall_seconds);
    kernel.push_back(out.qemu->kernel_seconds);
    exchanges = out.qemu->gdb_exchanges;
  }
  return {median(wall), *std::min_element(wall.begin(), wall.end()),
          *std::max_element(wall.begin(), wall.end()), median(kernel), exchanges};
}

void print(const char* name, int runs, const figures& f) {
  std::printf("%-22s median %.3f s (min %.3f, max %.3f) over %d runs; kernel entry to end %.4f s; %lu gdb exchanges\n",
              name, f.wall_median, f.wall_min, f.wall_max, runs, f.kernel_median, f.exchanges);
}

}  // namespace

int main(int argc, char** argv) {
  run_options o;
  o.kernel = argc > 1 ? argv[1] : TOVRASK_IMAGE;
  int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  // measure needs at least one sample for its median, minimum and maximum.
  if (runs < 1) runs = 1;
  print("qemu -kernel", runs, measure(o, runs));
  // The same options are reused, so the two series differ only in loader and ISO.
  o.loader = loader_kind::grub;
  o.iso = TOVRASK_ISO;
  print("qemu + GRUB ISO", runs, measure(o, runs));
}

// The kernel's formatting engine against glibc's vsnprintf on a common mix.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench.h"
#include "support/kernel_libc.h"

namespace {

// Only directives that both engines print identically.
constexpr const char* mix =
    "id=%d n=%u x=%x pad=%08x name=%-8s cut=%.3s ch=%c big=%lld hex=%llx neg=%d end";

using vformatter = int (*)(char*, size_t, const char*, va_list);

// Packs the arguments into a va_list, the form both engines take. Every call starts a new list,
// since a formatter uses up the one it gets. The format is always mix, so what follows size must
// match its directives in number, order and type.
int run(vformatter format, char* buffer, size_t size, ...) {
  va_list args;
  va_start(args, size);
  const int produced = format(buffer, size, mix, args);
  va_end(args);
  return produced;
}

int with(vformatter format, char* buffer, size_t size) {
  // Ten values for ten directives: 0xAB under %08x gives 000000ab, "kernel" is padded to eight
  // characters, and "truncate" is cut to "tru".
  return run(format, buffer, size, 123456, 4000000000u, 0xBEEFu, 0xABu, "kernel", "truncate", 'Q',
             -1234567890123456789LL, 0x0123456789ABCDEFULL, -42);
}

} // namespace

int main() {
  char ours[256];
  char theirs[256];
  const int ours_count = with(kernel_vsnprintf, ours, sizeof ours);
  const int theirs_count = with(std::vsnprintf, theirs, sizeof theirs);
  // Checked before timing, on both count and text, so the speeds compare equal work.
  if (ours_count != theirs_count || std::strcmp(ours, theirs) != 0) {
    std::fprintf(stderr, "outputs differ:\n kernel: %d \"%s\"\n glibc:  %d \"%s\"\n", ours_count, ours,
                 theirs_count, theirs);
    return EXIT_FAILURE;
  }
  std::printf("output (%d chars): %s\n", ours_count, ours);

  const double kernel_ns = bench::ns_per_call([&] {
    bench::keep(with(kernel_vsnprintf, ours, sizeof ours));
  });
  const double glibc_ns = bench::ns_per_call([&] {
    bench::keep(with(std::vsnprintf, theirs, sizeof theirs));
  });
  std::printf("kernel vsnprintf: %8.1f ns/call\n", kernel_ns);
  std::printf("glibc  vsnprintf: %8.1f ns/call\n", glibc_ns);
  // Above 1 the kernel's engine is the slower one.
  std::printf("kernel / glibc:   %8.2f\n", kernel_ns / glibc_ns);
  return EXIT_SUCCESS;
}

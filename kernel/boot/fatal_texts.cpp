// The texts of the two fatal ends of host mode.
#include <stddef.h>

namespace {

// VGA text mode: light magenta (colour 13) on black, not blinking.
constexpr char SCREEN_ATTRIBUTE = 0x0D;

// Character, attribute, character, attribute...: with an even length every
// character lands in a character byte of the screen however often it repeats.
template <size_t N>
struct attributed_text {
  char bytes[2 * (N - 1) + 1];
};

template <size_t N>
constexpr attributed_text<N> with_attribute(const char (&text)[N]) {
  attributed_text<N> out{};
  for (size_t i = 0; i + 1 < N; ++i) {
    out.bytes[2 * i] = text[i];
    out.bytes[2 * i + 1] = SCREEN_ATTRIBUTE;
  }
  return out;
}

} // namespace

extern "C" {
extern const char double_fault_log_text[];
extern const attributed_text<15> double_fault_screen_text;
extern const attributed_text<25> kernel_return_screen_text;

constinit const char double_fault_log_text[] = "\n***** Double fault!\n";
constinit const attributed_text<15> double_fault_screen_text = with_attribute("Double fault! ");
constinit const attributed_text<25> kernel_return_screen_text = with_attribute("Kernel cannot return()! ");
}

static_assert(sizeof(double_fault_screen_text.bytes) == 28 + 1);
static_assert(sizeof(kernel_return_screen_text.bytes) == 48 + 1);

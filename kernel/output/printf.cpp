// printf and vprintf: format_core onto the console, staged in short runs.
#include "output/console.h"
#include "output/format.h"

extern "C" {

void printf_stage_flush(printf_stage* stage) {
  for (uint32_t i = 0; i < stage->used; ++i) putchar(static_cast<signed char>(stage->text[i]));
  stage->used = 0;
}

// A NUL goes out unstaged so that it lands in the console line in order.
void printf_stage_putc(void* arg, int ch) {
  auto* stage = static_cast<printf_stage*>(arg);
  if (ch == '\n') {
    printf_stage_flush(stage);
    putchar('\n');
  } else if (ch == 0 || stage->used == PRINTF_STAGE_SIZE) {
    printf_stage_flush(stage);
    putchar(ch);
  } else {
    stage->text[stage->used++] = static_cast<char>(ch);
  }
}

int vprintf(const char* format, va_list args) {
  printf_stage stage;
  stage.used = 0;
  format_core(format, args, 0, printf_stage_putc, &stage);
  if (stage.used != 0) printf_stage_flush(&stage);
  return 0;
}

int printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  return 0;
}

} // extern "C"

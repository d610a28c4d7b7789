// Checks that stop the kernel through panic when they fail.
#pragma once

#include "output/panic.h"

// __FILE__ is relative to kernel/ through the compiler's prefix map.
#define assert(expression)                                                       \
  ((expression) ? (void)0                                                        \
                : panic("%s:%u: failed assertion `%s'", __FILE__, __LINE__, #expression))

#define affirm(expression)                                                       \
  ((expression) ? (void)0                                                        \
                : panic("%s:%u: failed affirmation `%s'", __FILE__, __LINE__, #expression))

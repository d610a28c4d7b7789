// The 64-bit unsigned division and remainder routines that GCC calls on i386.
#include <stdint.h>

namespace {

// (high:low) / divisor with high < divisor, so the quotient fits in 32 bits
// and divl cannot fault. Written as the instruction because the C
// expression would call back into __udivdi3.
inline uint32_t divide_64_by_32(uint32_t high, uint32_t low, uint32_t divisor, uint32_t* remainder) {
  uint32_t quotient;
  asm("divl %4" : "=a"(quotient), "=d"(*remainder) : "a"(low), "d"(high), "rm"(divisor));
  return quotient;
}

uint64_t divide(uint64_t dividend, uint64_t divisor, uint64_t* remainder) {
  const uint32_t d_high = static_cast<uint32_t>(divisor >> 32);
  const uint32_t d_low = static_cast<uint32_t>(divisor);
  const uint32_t n_high = static_cast<uint32_t>(dividend >> 32);
  const uint32_t n_low = static_cast<uint32_t>(dividend);

  if (d_high == 0) {
    // Schoolbook division in two 32-bit digits.
    uint32_t r;
    const uint32_t q_high = n_high / d_low;
    const uint32_t q_low = divide_64_by_32(n_high % d_low, n_low, d_low, &r);
    *remainder = r;
    return (static_cast<uint64_t>(q_high) << 32) | q_low;
  }

  // The divisor needs more than 32 bits, so the quotient fits in 32: shift
  // and subtract, one quotient bit per step, from the highest possible bit.
  int shift = __builtin_clz(d_high) - __builtin_clz(n_high | 1);
  if (shift < 0 || dividend < divisor) {
    *remainder = dividend;
    return 0;
  }
  uint64_t d = divisor << shift;
  uint32_t q = 0;
  for (; shift >= 0; --shift, d >>= 1) {
    q <<= 1;
    if (dividend >= d) {
      dividend -= d;
      q |= 1;
    }
  }
  *remainder = dividend;
  return q;
}

} // namespace

extern "C" {

uint64_t __udivdi3(uint64_t dividend, uint64_t divisor) {
  uint64_t remainder;
  return divide(dividend, divisor, &remainder);
}

uint64_t __umoddi3(uint64_t dividend, uint64_t divisor) {
  uint64_t remainder;
  divide(dividend, divisor, &remainder);
  return remainder;
}

// Both at once, which GCC calls when a function needs quotient and remainder.
uint64_t __udivmoddi4(uint64_t dividend, uint64_t divisor, uint64_t* remainder) {
  uint64_t r;
  const uint64_t q = divide(dividend, divisor, &r);
  if (remainder) *remainder = r;
  return q;
}

} // extern "C"

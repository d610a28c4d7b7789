// strlen, strchr, strtok, memcpy and memset with their standard meanings.
#include "lib/string_ops.h"

extern "C" {

size_t strlen(const char* s) {
  const char* p = s;
  while (*p) ++p;
  return static_cast<size_t>(p - s);
}

char* strchr(const char* s, int c) {
  const char ch = static_cast<char>(c);
  for (;; ++s) {
    // Tested before the end check, so a search for NUL finds the terminator; strtok therefore
    // checks *s before calling here.
    if (*s == ch) return const_cast<char*>(s);
    if (*s == '\0') return nullptr;
  }
}

// The position between calls; the tokeniser is not re-entrant by contract.
constinit static char* strtok_next = nullptr;

char* strtok(char* s, const char* delimiters) {
  if (s == nullptr) s = strtok_next;
  if (s == nullptr) return nullptr;
  while (*s && strchr(delimiters, *s)) ++s;
  if (*s == '\0') {
    strtok_next = nullptr;
    return nullptr;
  }
  char* word = s;
  while (*s && !strchr(delimiters, *s)) ++s;
  if (*s) {
    *s = '\0';
    strtok_next = s + 1;
  } else {
    // The word ended at the string's own NUL, so the next null call returns nullptr.
    strtok_next = nullptr;
  }
  return word;
}

// Copies upward, so a dst starting inside the source, past its first byte, overwrites bytes not
// yet read.
void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  while (n--) *d++ = *s++;
  return dst;
}

// Only the low 8 bits of c are stored: 0x1FF fills with 0xFF.
void* memset(void* dst, int c, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  while (n--) *d++ = static_cast<unsigned char>(c);
  return dst;
}

} // extern "C"

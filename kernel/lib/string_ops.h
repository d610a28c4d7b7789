// The few C string and memory routines the freestanding kernel carries.
#pragma once

#include "lib/types.h"

extern "C" {
size_t strlen(const char* s);
char* strchr(const char* s, int c);
char* strtok(char* s, const char* delimiters);
void* memcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
}

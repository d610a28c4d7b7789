// The fatal stop every broken invariant ends in.
#pragma once

extern "C" [[noreturn]] void panic(const char* format, ...);

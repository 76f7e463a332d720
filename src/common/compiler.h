#pragma once
#include <cstdio>  // on mingw-w64, defines __MINGW_PRINTF_FORMAT

// printf-style format checking for our own helpers. On Windows the C99 printf of mingw-w64
// is used (__USE_MINGW_ANSI_STDIO), so %zu and %lld mean the same as on Linux.
#if defined(__MINGW32__)
#define ZARN_PRINTF(fmt_index, first_arg) \
  __attribute__((format(__MINGW_PRINTF_FORMAT, fmt_index, first_arg)))
#elif defined(__GNUC__) || defined(__clang__)
#define ZARN_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define ZARN_PRINTF(fmt_index, first_arg)
#endif

#pragma once

// printf-style format checking for our own helpers.
#if defined(__GNUC__) || defined(__clang__)
#define ZARN_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define ZARN_PRINTF(fmt_index, first_arg)
#endif

// Inlining and branch hints for the hot coding loops.
#ifndef KORVANTA_CODING_COMPILER_HINTS_H
#define KORVANTA_CODING_COMPILER_HINTS_H

#if defined(__GNUC__) || defined(__clang__)
#define KV_ALWAYS_INLINE inline __attribute__((always_inline))
#define KV_LIKELY(x) __builtin_expect(!!(x), 1)
// Double negation turns a truthy value, such as a pointer or a mask result of 4, into exactly 1,
// the value the expectation is compared with.
#define KV_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define KV_ALWAYS_INLINE inline
#define KV_LIKELY(x) (x)
#define KV_UNLIKELY(x) (x)
#endif

#if defined(__GNUC__) || defined(__clang__)
#define KV_NOINLINE __attribute__((noinline))
#else
#define KV_NOINLINE
#endif

#endif

// Marks emulated memory the program must not touch (the unused part of a far
// heap block's pages, unmapped EMS pages, video memory beyond the mode) so
// that AddressSanitizer reports a stray access at the byte it happens. The
// guard pages around each window fault in every build; these marks add
// byte-exact reports inside the pages when the sanitizer is built in.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VIMBREL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VIMBREL_ASAN 1
#endif
#endif

#ifdef VIMBREL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace host {

inline void poison(const void* p, size_t n) {
#ifdef VIMBREL_ASAN
    if (n) ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p, (void)n;
#endif
}

inline void unpoison(const void* p, size_t n) {
#ifdef VIMBREL_ASAN
    if (n) ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p, (void)n;
#endif
}

constexpr bool kPoisoning =
#ifdef VIMBREL_ASAN
    true;
#else
    false;
#endif

}  // namespace host

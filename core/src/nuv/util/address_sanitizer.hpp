// Whether this translation unit is built with AddressSanitizer: g++ says so by
// a macro, clang (before 16) only through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define NUV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NUV_ADDRESS_SANITIZER 1
#endif
#endif

#pragma once

// Whether this build runs under AddressSanitizer or ThreadSanitizer, which move bytes several times slower than a
// user's build: a bound that an honest camera's work must never outlast is longer there. g++ says which sanitizer it
// builds for by a macro, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SanitizerBuild = true;
#elif defined(__has_feature)
inline constexpr bool SanitizerBuild = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool SanitizerBuild = false;
#endif

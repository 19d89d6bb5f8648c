// The sanitizer runtime's default options for the programs' own processes.

// g++ says which sanitizer it builds for by a macro, clang only through __has_feature.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KAVRO_THREAD_SANITIZER
#endif
#endif

#if defined(__SANITIZE_THREAD__) || defined(KAVRO_THREAD_SANITIZER)
// A program leaves through _exit with its threads where they are, nothing destroyed under them; the sanitizer's
// exit-time check would count every finished thread nobody joined as a leak. Races are reported as ever.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

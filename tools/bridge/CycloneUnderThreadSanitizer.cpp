// Under ThreadSanitizer: Cyclone DDS synchronises through atomics of its own inside a library
// built without the sanitizer, which the sanitizer cannot see, so what it reports from there
// is not about this code. Linked into the programs that run Cyclone.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "race:libddsc.so\ncalled_from_lib:libddsc.so\n"; }
#endif

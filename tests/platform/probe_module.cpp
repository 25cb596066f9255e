// A small library for the module-loading tests.
#if defined(_WIN32)
extern "C" __declspec(dllexport) int platform_probe_value() { return 42; }
#else
extern "C" __attribute__((visibility("default"))) int platform_probe_value() { return 42; }
#endif

// A small library for the module-loading tests.
extern "C" __attribute__((visibility("default"))) int platform_probe_value() { return 42; }

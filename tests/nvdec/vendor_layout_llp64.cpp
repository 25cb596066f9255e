// Compiled (never run) by a 64-bit Windows cross compiler: the NVIDIA vendor
// declarations and their layout checks in the Windows data model (LLP64,
// 4-byte unsigned long), which the native build cannot see.
#include "vendor/cuda_driver.h"
#include "vendor/nvcuvid_api.h"

static_assert(sizeof(unsigned long) == 4, "a 64-bit Windows (LLP64) compiler");
static_assert(sizeof(void*) == 8, "a 64-bit Windows (LLP64) compiler");

// Compiles the NVENC header on its own (nothing included before it).
#include "vendor/nvenc_api.h"

PNVENCODEAPICREATEINSTANCE nvencHeaderCompilesAlone = nullptr;

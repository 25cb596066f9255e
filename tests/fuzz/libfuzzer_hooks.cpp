// libFuzzer's custom mutator and cross-over for the decoder fuzz target
// (fuzz_mutator.h). Only the libFuzzer build links this file: the replay
// program has no LLVMFuzzerMutate.
#include <cstdlib>

#include "fuzz_mutator.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {
int forcedType() {
    static const int type = [] {
        const char* t = std::getenv("HWVIDEO_FUZZ_TYPE");
        const int v = t ? std::atoi(t) : 0;
        return v >= 1 && v <= 4 ? v : 0;
    }();
    return type;
}
}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    return hwfuzz::MutateInput(data, size, maxSize, seed, &LLVMFuzzerMutate, forcedType());
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1, const uint8_t* data2, size_t size2,
                                            uint8_t* out, size_t maxOutSize, unsigned int seed) {
    return hwfuzz::CrossOverInputs(data1, size1, data2, size2, out, maxOutSize, seed);
}

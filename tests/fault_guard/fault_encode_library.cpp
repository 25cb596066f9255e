// An NVENC driver library whose NvEncodeAPICreateInstance raises the system
// fault the test chose with hwtest_set_fault: 0 none (refuses), 1 access
// violation, 2 integer divide by zero, 3 stack overflow.
#include <cstdint>

namespace {

int g_fault = 0;
volatile int g_zero = 0;
int* volatile g_null = nullptr;

int overflow(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    return overflow(depth + 1) + frame[0];
}

}  // namespace

extern "C" __declspec(dllexport) void hwtest_set_fault(int fault) { g_fault = fault; }

extern "C" __declspec(dllexport) uint32_t NvEncodeAPICreateInstance(void*) {
    switch (g_fault) {
    case 1:
        *g_null = 1;
        return 0;
    case 2:
        return static_cast<uint32_t>(10 / g_zero);
    case 3:
        return static_cast<uint32_t>(overflow(0));
    default:
        return 2;  // NV_ENC_ERR_NO_ENCODE_DEVICE
    }
}

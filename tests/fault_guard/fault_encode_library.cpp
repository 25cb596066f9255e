// An NVENC driver library for the fault-guard tests (a Windows DLL).
//
// hwtest_set_fault(f): NvEncodeAPICreateInstance raises the system fault f
// (sim::raiseSystemFault: 1 access violation, 2 integer divide by zero,
// 3 stack overflow); with 0 it does not fault, and then either refuses
// (NV_ENC_ERR_NO_ENCODE_DEVICE, the default) or, after hwtest_fill_list(1),
// answers success with a complete function list. Every entry of that list
// refuses with NV_ENC_ERR_UNIMPLEMENTED (nvEncGetLastErrorString answers
// null), except the one named by hwtest_fault_entry(name, f), which raises f.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/sim_support.h"
#include "nvenc/nvenc_function_list.h"
#include "vendor/nvenc_api.h"

namespace {

int g_instanceFault = 0;
bool g_fillList = false;
char g_faultingEntry[64] = "";
int g_entryFault = 0;

template <class R>
R refuse(const char* name) {
    if (g_entryFault && std::strcmp(name, g_faultingEntry) == 0) sim::raiseSystemFault(g_entryFault);
    if constexpr (std::is_pointer<R>::value) {
        return nullptr;
    } else {
        return static_cast<R>(NV_ENC_ERR_UNIMPLEMENTED);
    }
}

template <const char* Name, class Fn>
struct Entry;

template <const char* Name, class R, class... A>
struct Entry<Name, R (*)(A...)> {
    static R NVENCAPI call(A...) { return refuse<R>(Name); }
};

#define HWTEST_ENTRY_NAME(name) constexpr char name##Name[] = #name;
HW_NVENC_FUNCTION_LIST_ENTRIES(HWTEST_ENTRY_NAME)
#undef HWTEST_ENTRY_NAME

}  // namespace

extern "C" __declspec(dllexport) void hwtest_set_fault(int fault) { g_instanceFault = fault; }

extern "C" __declspec(dllexport) void hwtest_fill_list(int fill) { g_fillList = fill != 0; }

extern "C" __declspec(dllexport) void hwtest_fault_entry(const char* entry, int fault) {
    std::strncpy(g_faultingEntry, entry ? entry : "", sizeof(g_faultingEntry) - 1);
    g_entryFault = fault;
}

extern "C" __declspec(dllexport) NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
    sim::raiseSystemFault(g_instanceFault);
    if (!g_fillList || !list) return NV_ENC_ERR_NO_ENCODE_DEVICE;
#define HWTEST_FILL_ENTRY(name) list->name = &Entry<name##Name, decltype(NV_ENCODE_API_FUNCTION_LIST::name)>::call;
    HW_NVENC_FUNCTION_LIST_ENTRIES(HWTEST_FILL_ENTRY)
#undef HWTEST_FILL_ENTRY
    return NV_ENC_SUCCESS;
}

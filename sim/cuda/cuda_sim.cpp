// CUDA driver stand-in (libcuda.so.1): devices, per-thread context stacks,
// host memory behind opaque device addresses and the two-dimensional copy,
// with a call record, strict checks and failure injection for tests.
// The behaviour is described in cuda_sim_control.h.

#include "cuda/cuda_sim_control.h"
#include "common/sim_call.h"
#include "common/sim_support.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// Opaque handle ranges: never valid host addresses in a user-space process
// and never reused, so a stale handle stays recognisably stale.
constexpr uintptr_t kContextBase = 0x5C0000000000ull;
constexpr CUdeviceptr kDeviceBase = 0x7A0000000000ull;
constexpr CUdeviceptr kDeviceGap = 0x10000;  // between two blocks, so overruns never land in a neighbour

struct Region {
    void* host = nullptr;
    size_t size = 0;
    bool allocated = false;   // cuMemAlloc*: host block owned by the stand-in
    CUcontext owner = nullptr;
};

struct PendingCopy {
    CUDA_MEMCPY2D copy;
};

struct State {
    std::mutex mutex;
    bool initialised = false;
    std::vector<HwSimCudaDevice> devices;
    std::set<CUcontext> contexts;
    uint64_t nextContext = 1;
    std::map<uint64_t, std::vector<CUcontext>> stacks;  // per thread, top at back
    std::map<CUdeviceptr, Region> regions;              // by base address
    CUdeviceptr nextAddress = kDeviceBase;
    bool deferred = false;
    std::vector<PendingCopy> pending;
    sim::FailurePlan failures;
    sim::FailurePlan faults;                 // results are sim::raiseSystemFault kinds
    std::atomic<bool> faultsPlanned{false};  // read without the lock on every call
    sim::CallLog<HwSimCudaCall> log;  // the most recent calls, with counts per entry
    sim::ViolationLog violations;
    sim::Gate syncGate;

    State() { setDefaultDevices(); }
    ~State() {
        for (auto& r : regions)
            if (r.second.allocated) std::free(r.second.host);
    }
    void setDefaultDevices() {
        devices.clear();
        devices.push_back(CudaSimControl::device("Sim GPU 0", 7, 5));
    }
};

State& state() {
    // Destroyed when the library is unloaded, so nothing it holds outlives it.
    static State s;
    return s;
}

void violation(State& s, const std::string& text) {
    s.violations.add(text);
}

// One recorded call; it also notes the calling thread's current context.
class Call : public sim::RecordedCall<State, HwSimCudaCall, CUresult, &HwSimCudaCall::result, violation> {
public:
    Call(State& s, const char* entry) : RecordedCall(s, entry) {
        auto it = s.stacks.find(rec().thread);
        rec().current = (it == s.stacks.end() || it->second.empty()) ? nullptr : it->second.back();
    }
};

// Forgets a thread's stack when the thread ends, so a later thread that gets
// the same id starts with an empty stack, as it would with the real driver.
struct ThreadExit {
    bool armed = false;
    ~ThreadExit() {
        if (!armed) return;
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stacks.erase(sim::threadId());
    }
};
thread_local ThreadExit t_threadExit;

std::vector<CUcontext>& stackOf(State& s) {
    t_threadExit.armed = true;
    return s.stacks[sim::threadId()];
}

bool validDevice(const State& s, CUdevice dev) { return dev >= 0 && dev < static_cast<int>(s.devices.size()); }

// The region holding [address, address + length), or null.
Region* findRegion(State& s, CUdeviceptr address, size_t length, CUdeviceptr* base = nullptr) {
    auto it = s.regions.upper_bound(address);
    if (it == s.regions.begin()) return nullptr;
    --it;
    CUdeviceptr start = it->first;
    if (address < start || address - start > it->second.size || length > it->second.size - (address - start))
        return nullptr;
    if (base) *base = start;
    return &it->second;
}

CUdeviceptr addRegion(State& s, const Region& r) {
    CUdeviceptr address = s.nextAddress;
    s.nextAddress += (r.size + kDeviceGap + 0xFFF) & ~static_cast<CUdeviceptr>(0xFFF);
    s.regions[address] = r;
    return address;
}

// Resolves one side of a copy to a host address of its first byte, checking
// that all rows lie inside a region. Null (with a violation) when not.
uint8_t* resolveSide(State& s, const char* side, CUmemorytype type, const void* host, CUdeviceptr device,
                     size_t x, size_t y, size_t pitch, size_t width, size_t height) {
    if (height > 1 && pitch < width) {
        violation(s, std::string(side) + ": pitch below the copy width");
        return nullptr;
    }
    // Offsets and spans that wrap around could pass the region check while
    // the rows land elsewhere: refuse them.
    size_t offset = 0, span = 0;
    if (__builtin_mul_overflow(y, pitch, &offset) || __builtin_add_overflow(offset, x, &offset) ||
        __builtin_mul_overflow(height - 1, pitch, &span) || __builtin_add_overflow(span, width, &span) ||
        __builtin_add_overflow(offset, span, &span)) {
        violation(s, std::string(side) + ": copy region exceeds the address space");
        return nullptr;
    }
    span -= offset;   // bytes from the first byte of the copy to its last
    if (type == CU_MEMORYTYPE_HOST) {
        if (!host) {
            violation(s, std::string(side) + ": null host pointer");
            return nullptr;
        }
        return static_cast<uint8_t*>(const_cast<void*>(host)) + offset;
    }
    if (type == CU_MEMORYTYPE_DEVICE || type == CU_MEMORYTYPE_UNIFIED) {
        CUdeviceptr first = 0;
        if (__builtin_add_overflow(device, static_cast<CUdeviceptr>(offset), &first)) {
            violation(s, std::string(side) + ": copy region exceeds the address space");
            return nullptr;
        }
        CUdeviceptr base = 0;
        Region* r = findRegion(s, first, span, &base);
        if (!r) {
            char text[200];
            std::snprintf(text, sizeof(text), "%s: device range 0x%llx+%zu lies outside every mapped region", side,
                          static_cast<unsigned long long>(first), span);
            violation(s, text);
            return nullptr;
        }
        return static_cast<uint8_t*>(r->host) + (first - base);
    }
    violation(s, std::string(side) + ": unsupported memory type");
    return nullptr;
}

CUresult performCopy(State& s, const CUDA_MEMCPY2D& c) {
    if (c.WidthInBytes == 0 || c.Height == 0) return CUDA_SUCCESS;
    uint8_t* src = resolveSide(s, "source", c.srcMemoryType, c.srcHost, c.srcDevice, c.srcXInBytes, c.srcY,
                               c.srcPitch, c.WidthInBytes, c.Height);
    uint8_t* dst = resolveSide(s, "destination", c.dstMemoryType, c.dstHost, c.dstDevice, c.dstXInBytes, c.dstY,
                               c.dstPitch, c.WidthInBytes, c.Height);
    if (!src || !dst) return CUDA_ERROR_INVALID_VALUE;
    for (size_t row = 0; row < c.Height; ++row)
        std::memmove(dst + row * c.dstPitch, src + row * c.srcPitch, c.WidthInBytes);
    return CUDA_SUCCESS;
}

void removeFromStacks(State& s, CUcontext ctx, bool* elsewhere) {
    uint64_t self = sim::threadId();
    for (auto& entry : s.stacks) {
        auto& st = entry.second;
        size_t before = st.size();
        st.erase(std::remove(st.begin(), st.end(), ctx), st.end());
        if (st.size() != before && entry.first != self) *elsewhere = true;
    }
}

struct ErrorName {
    CUresult code;
    const char* name;
};
const ErrorName kErrorNames[] = {
    {CUDA_SUCCESS, "CUDA_SUCCESS"},
    {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE"},
    {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY"},
    {CUDA_ERROR_NOT_INITIALIZED, "CUDA_ERROR_NOT_INITIALIZED"},
    {CUDA_ERROR_DEINITIALIZED, "CUDA_ERROR_DEINITIALIZED"},
    {CUDA_ERROR_PROFILER_DISABLED, "CUDA_ERROR_PROFILER_DISABLED"},
    {CUDA_ERROR_NO_DEVICE, "CUDA_ERROR_NO_DEVICE"},
    {CUDA_ERROR_INVALID_DEVICE, "CUDA_ERROR_INVALID_DEVICE"},
    {CUDA_ERROR_INVALID_IMAGE, "CUDA_ERROR_INVALID_IMAGE"},
    {CUDA_ERROR_INVALID_CONTEXT, "CUDA_ERROR_INVALID_CONTEXT"},
    {CUDA_ERROR_CONTEXT_ALREADY_CURRENT, "CUDA_ERROR_CONTEXT_ALREADY_CURRENT"},
    {CUDA_ERROR_MAP_FAILED, "CUDA_ERROR_MAP_FAILED"},
    {CUDA_ERROR_UNMAP_FAILED, "CUDA_ERROR_UNMAP_FAILED"},
    {CUDA_ERROR_ARRAY_IS_MAPPED, "CUDA_ERROR_ARRAY_IS_MAPPED"},
    {CUDA_ERROR_ALREADY_MAPPED, "CUDA_ERROR_ALREADY_MAPPED"},
    {CUDA_ERROR_NO_BINARY_FOR_GPU, "CUDA_ERROR_NO_BINARY_FOR_GPU"},
    {CUDA_ERROR_ALREADY_ACQUIRED, "CUDA_ERROR_ALREADY_ACQUIRED"},
    {CUDA_ERROR_NOT_MAPPED, "CUDA_ERROR_NOT_MAPPED"},
    {CUDA_ERROR_INVALID_SOURCE, "CUDA_ERROR_INVALID_SOURCE"},
    {CUDA_ERROR_FILE_NOT_FOUND, "CUDA_ERROR_FILE_NOT_FOUND"},
    {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE"},
    {CUDA_ERROR_NOT_FOUND, "CUDA_ERROR_NOT_FOUND"},
    {CUDA_ERROR_NOT_READY, "CUDA_ERROR_NOT_READY"},
    {CUDA_ERROR_ILLEGAL_ADDRESS, "CUDA_ERROR_ILLEGAL_ADDRESS"},
    {CUDA_ERROR_LAUNCH_FAILED, "CUDA_ERROR_LAUNCH_FAILED"},
    {CUDA_ERROR_NOT_PERMITTED, "CUDA_ERROR_NOT_PERMITTED"},
    {CUDA_ERROR_NOT_SUPPORTED, "CUDA_ERROR_NOT_SUPPORTED"},
    {CUDA_ERROR_UNKNOWN, "CUDA_ERROR_UNKNOWN"},
};

}  // namespace

// A fault injected for this call (hwsim_cuda_fault_call), raised before the
// state lock is taken, so that the frames it abandons hold no lock.
void raiseInjectedFault(State& s, const char* entry) {
    if (!s.faultsPlanned.load(std::memory_order_relaxed)) return;
    int fault = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.faults.check(entry, &fault)) return;
    }
    sim::raiseSystemFault(fault);
}

// Common prologue: injected fault, record, injected failure, initialisation
// check.
#define SIM_BEGIN(name, needInit)                                  \
    State& s = state();                                            \
    raiseInjectedFault(s, name);                                   \
    std::lock_guard<std::mutex> lock(s.mutex);                     \
    Call call(s, name);                                            \
    {                                                              \
        CUresult injectedResult;                                   \
        if (call.injected(&injectedResult)) return call.done(injectedResult); \
    }                                                              \
    if ((needInit) && !s.initialised) return call.done(CUDA_ERROR_NOT_INITIALIZED)

// ---------------------------------------------------------------------------
// Driver entry points
// ---------------------------------------------------------------------------

HWSIM_EXPORT CUresult cuInit(unsigned int flags) {
    SIM_BEGIN("cuInit", false);
    call.rec().intArg = static_cast<int>(flags);
    if (flags != 0) return call.done(CUDA_ERROR_INVALID_VALUE);
    s.initialised = true;
    return call.done(CUDA_SUCCESS);
}

HWSIM_EXPORT CUresult cuDeviceGetCount(int* count) {
    SIM_BEGIN("cuDeviceGetCount", true);
    call.rec().pointerArg = count;
    if (!count) return call.done(CUDA_ERROR_INVALID_VALUE);
    *count = static_cast<int>(s.devices.size());
    return call.done(CUDA_SUCCESS);
}

HWSIM_EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
    SIM_BEGIN("cuDeviceGet", true);
    call.rec().intArg = ordinal;
    call.rec().pointerArg = device;
    if (!device) return call.done(CUDA_ERROR_INVALID_VALUE);
    if (!validDevice(s, ordinal)) return call.done(CUDA_ERROR_INVALID_DEVICE);
    *device = ordinal;
    call.rec().device = ordinal;
    return call.done(CUDA_SUCCESS);
}

HWSIM_EXPORT CUresult cuDeviceGetName(char* name, int len, CUdevice dev) {
    SIM_BEGIN("cuDeviceGetName", true);
    call.rec().intArg = len;
    call.rec().device = dev;
    call.rec().pointerArg = name;
    if (!name || len <= 0) return call.done(CUDA_ERROR_INVALID_VALUE);
    if (!validDevice(s, dev)) return call.done(CUDA_ERROR_INVALID_DEVICE);
    const char* source = s.devices[dev].name;
    size_t n = strnlen(source, sizeof(s.devices[dev].name));
    n = std::min(n, static_cast<size_t>(len) - 1);
    std::memcpy(name, source, n);
    name[n] = '\0';
    return call.done(CUDA_SUCCESS);
}

HWSIM_EXPORT CUresult cuDeviceComputeCapability(int* major, int* minor, CUdevice dev) {
    SIM_BEGIN("cuDeviceComputeCapability", true);
    call.rec().device = dev;
    call.rec().pointerArg = major;
    if (!major || !minor) return call.done(CUDA_ERROR_INVALID_VALUE);
    if (!validDevice(s, dev)) return call.done(CUDA_ERROR_INVALID_DEVICE);
    *major = s.devices[dev].major;
    *minor = s.devices[dev].minor;
    return call.done(CUDA_SUCCESS);
}

HWSIM_EXPORT CUresult cuCtxCreate_v2(CUcontext* pctx, unsigned int flags, CUdevice dev) {
    SIM_BEGIN("cuCtxCreate_v2", true);
    call.rec().intArg = static_cast<int>(flags);
    call.rec().device = dev;
    call.rec().pointerArg = pctx;
    if (!pctx) return call.done(CUDA_ERROR_INVALID_VALUE);
    if (!validDevice(s, dev)) return call.done(CUDA_ERROR_INVALID_DEVICE);
    CUcontext ctx = reinterpret_cast<CUcontext>(kContextBase + 0x100 * s.nextContext++);
    s.contexts.insert(ctx);
    stackOf(s).push_back(ctx);
    *pctx = ctx;
    call.rec().context = ctx;
    return call.done(CUDA_SUCCESS);
}

HWSIM_EXPORT CUresult cuCtxDestroy_v2(CUcontext ctx) {
    SIM_BEGIN("cuCtxDestroy_v2", true);
    call.rec().context = ctx;
    if (!ctx || !s.contexts.count(ctx)) {
        violation(s, "cuCtxDestroy_v2 of a null or stale context");
        return call.done(CUDA_ERROR_INVALID_CONTEXT);
    }
    bool elsewhere = false;   // allowed: that thread just has no current context afterwards
    removeFromStacks(s, ctx, &elsewhere);
    s.contexts.erase(ctx);
    // The context's allocations go with it.
    for (auto it = s.regions.begin(); it != s.regions.end();) {
        if (it->second.allocated && it->second.owner == ctx) {
            std::free(it->second.host);
            it = s.regions.erase(it);
        } else {
            ++it;
        }
    }
    return call.done(CUDA_SUCCESS);
}

HWSIM_EXPORT CUresult cuCtxPushCurrent_v2(CUcontext ctx) {
    SIM_BEGIN("cuCtxPushCurrent_v2", true);
    call.rec().context = ctx;
    if (!ctx || !s.contexts.count(ctx)) {
        violation(s, "cuCtxPushCurrent_v2 of a null or stale context");
        return call.done(CUDA_ERROR_INVALID_CONTEXT);
    }
    stackOf(s).push_back(ctx);
    return call.done(CUDA_SUCCESS);
}

HWSIM_EXPORT CUresult cuCtxPopCurrent_v2(CUcontext* pctx) {
    SIM_BEGIN("cuCtxPopCurrent_v2", true);
    call.rec().pointerArg = pctx;
    auto& st = stackOf(s);
    if (st.empty()) {
        violation(s, "cuCtxPopCurrent_v2 with no current context");
        return call.done(CUDA_ERROR_INVALID_CONTEXT);
    }
    CUcontext ctx = st.back();
    st.pop_back();
    if (pctx) *pctx = ctx;
    call.rec().context = ctx;
    return call.done(CUDA_SUCCESS);
}

HWSIM_EXPORT CUresult cuGetErrorName(CUresult error, const char** pStr) {
    SIM_BEGIN("cuGetErrorName", false);
    call.rec().intArg = static_cast<int>(error);
    call.rec().pointerArg = pStr;
    if (!pStr) return call.done(CUDA_ERROR_INVALID_VALUE);
    for (const ErrorName& e : kErrorNames) {
        if (e.code == error) {
            *pStr = e.name;
            return call.done(CUDA_SUCCESS);
        }
    }
    return call.done(CUDA_ERROR_INVALID_VALUE);
}

HWSIM_EXPORT CUresult cuMemcpy2DAsync_v2(const CUDA_MEMCPY2D* pCopy, CUstream stream) {
    SIM_BEGIN("cuMemcpy2DAsync_v2", true);
    call.rec().pointerArg = pCopy;
    call.rec().stream = stream;
    if (!pCopy) return call.done(CUDA_ERROR_INVALID_VALUE);
    call.rec().copy = *pCopy;
    if (!call.rec().current) {
        violation(s, "cuMemcpy2DAsync_v2 without a current context");
        return call.done(CUDA_ERROR_INVALID_CONTEXT);
    }
    if (stream) return call.done(CUDA_ERROR_INVALID_HANDLE);  // no stream can have been created
    if (s.deferred) {
        // Check now as the driver would, copy at synchronisation.
        const CUDA_MEMCPY2D& c = *pCopy;
        if (c.WidthInBytes && c.Height &&
            (!resolveSide(s, "source", c.srcMemoryType, c.srcHost, c.srcDevice, c.srcXInBytes, c.srcY, c.srcPitch,
                          c.WidthInBytes, c.Height) ||
             !resolveSide(s, "destination", c.dstMemoryType, c.dstHost, c.dstDevice, c.dstXInBytes, c.dstY,
                          c.dstPitch, c.WidthInBytes, c.Height)))
            return call.done(CUDA_ERROR_INVALID_VALUE);
        s.pending.push_back(PendingCopy{*pCopy});
        return call.done(CUDA_SUCCESS);
    }
    return call.done(performCopy(s, *pCopy));
}

HWSIM_EXPORT CUresult cuStreamSynchronize(CUstream stream) {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        Call call(s, "cuStreamSynchronize");
        call.rec().stream = stream;
        CUresult injectedResult;
        if (call.injected(&injectedResult)) return call.done(injectedResult);
        if (!s.initialised) return call.done(CUDA_ERROR_NOT_INITIALIZED);
        if (!call.rec().current) {
            violation(s, "cuStreamSynchronize without a current context");
            return call.done(CUDA_ERROR_INVALID_CONTEXT);
        }
        if (stream) return call.done(CUDA_ERROR_INVALID_HANDLE);
        if (!s.syncGate.closed()) {
            CUresult result = CUDA_SUCCESS;
            for (const PendingCopy& p : s.pending)
                if (performCopy(s, p.copy) != CUDA_SUCCESS) result = CUDA_ERROR_ILLEGAL_ADDRESS;
            s.pending.clear();
            return call.done(result);
        }
    }
    // A test holds the gate: wait outside the lock until it opens, then finish.
    s.syncGate.wait();
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call(s, "cuStreamSynchronize");
    call.rec().stream = stream;
    CUresult result = CUDA_SUCCESS;
    for (const PendingCopy& p : s.pending)
        if (performCopy(s, p.copy) != CUDA_SUCCESS) result = CUDA_ERROR_ILLEGAL_ADDRESS;
    s.pending.clear();
    return call.done(result);
}

HWSIM_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* dptr, size_t bytesize) {
    SIM_BEGIN("cuMemAlloc_v2", true);
    call.rec().pointerArg = dptr;
    call.rec().intArg = static_cast<int>(std::min<size_t>(bytesize, 0x7fffffff));
    if (!dptr || bytesize == 0) return call.done(CUDA_ERROR_INVALID_VALUE);
    if (!call.rec().current) return call.done(CUDA_ERROR_INVALID_CONTEXT);
    void* host = std::calloc(1, bytesize);
    if (!host) return call.done(CUDA_ERROR_OUT_OF_MEMORY);
    Region r;
    r.host = host;
    r.size = bytesize;
    r.allocated = true;
    r.owner = call.rec().current;
    *dptr = addRegion(s, r);
    return call.done(CUDA_SUCCESS);
}

HWSIM_EXPORT CUresult cuMemAllocPitch_v2(CUdeviceptr* dptr, size_t* pPitch, size_t widthInBytes, size_t height,
                                         unsigned int elementSizeBytes) {
    SIM_BEGIN("cuMemAllocPitch_v2", true);
    call.rec().pointerArg = dptr;
    call.rec().intArg = static_cast<int>(elementSizeBytes);
    if (!dptr || !pPitch || widthInBytes == 0 || height == 0 ||
        (elementSizeBytes != 4 && elementSizeBytes != 8 && elementSizeBytes != 16))
        return call.done(CUDA_ERROR_INVALID_VALUE);
    if (!call.rec().current) return call.done(CUDA_ERROR_INVALID_CONTEXT);
    size_t pitch = (widthInBytes + 511) & ~static_cast<size_t>(511);
    if (height > SIZE_MAX / pitch) return call.done(CUDA_ERROR_OUT_OF_MEMORY);
    void* host = std::calloc(1, pitch * height);
    if (!host) return call.done(CUDA_ERROR_OUT_OF_MEMORY);
    Region r;
    r.host = host;
    r.size = pitch * height;
    r.allocated = true;
    r.owner = call.rec().current;
    *dptr = addRegion(s, r);
    *pPitch = pitch;
    return call.done(CUDA_SUCCESS);
}

HWSIM_EXPORT CUresult cuMemFree_v2(CUdeviceptr dptr) {
    SIM_BEGIN("cuMemFree_v2", true);
    call.rec().pointerArg = reinterpret_cast<const void*>(static_cast<uintptr_t>(dptr));
    auto it = s.regions.find(dptr);
    if (it == s.regions.end() || !it->second.allocated) {
        violation(s, "cuMemFree_v2 of an address cuMemAlloc did not hand out");
        return call.done(CUDA_ERROR_INVALID_VALUE);
    }
    std::free(it->second.host);
    s.regions.erase(it);
    return call.done(CUDA_SUCCESS);
}

// ---------------------------------------------------------------------------
// Control
// ---------------------------------------------------------------------------

HWSIM_EXPORT void hwsim_cuda_reset(void) {
    State& s = state();
    s.syncGate.setClosed(false);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.initialised = false;
    s.setDefaultDevices();
    s.contexts.clear();
    s.stacks.clear();
    for (auto& r : s.regions)
        if (r.second.allocated) std::free(r.second.host);
    s.regions.clear();
    s.deferred = false;
    s.pending.clear();
    s.failures.resetCounts();
    s.faults.resetCounts();
    s.faultsPlanned = false;
    s.log.clear();
    s.violations.clear();
}

HWSIM_EXPORT void hwsim_cuda_set_devices(const HwSimCudaDevice* devices, int count) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.devices.clear();
    for (int i = 0; devices && i < count; ++i) {
        HwSimCudaDevice d = devices[i];
        d.name[sizeof(d.name) - 1] = '\0';
        s.devices.push_back(d);
    }
}

HWSIM_EXPORT void hwsim_cuda_set_deferred_copies(int deferred) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.deferred = deferred != 0;
}

HWSIM_EXPORT void hwsim_cuda_set_sync_gate(int closed) { state().syncGate.setClosed(closed != 0); }

HWSIM_EXPORT void hwsim_cuda_fail_call(const char* entry, int nth, int result) {
    if (!entry || nth < 0) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failures.add(entry, nth, result);
}

HWSIM_EXPORT void hwsim_cuda_fault_call(const char* entry, int nth, int fault) {
    if (!entry || nth < 0) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.faults.add(entry, nth, fault);
    s.faultsPlanned = true;
}

HWSIM_EXPORT void hwsim_cuda_clear_failures(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failures.clear();
    s.faults.clear();
    s.faultsPlanned = false;
}

HWSIM_EXPORT CUdeviceptr hwsim_cuda_register_region(void* host, size_t size) {
    if (!host || size == 0) return 0;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Region r;
    r.host = host;
    r.size = size;
    return addRegion(s, r);
}

HWSIM_EXPORT int hwsim_cuda_unregister_region(CUdeviceptr address) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.regions.find(address);
    if (it == s.regions.end() || it->second.allocated) return -1;
    s.regions.erase(it);
    return 0;
}

HWSIM_EXPORT void* hwsim_cuda_host_pointer(CUdeviceptr address) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    CUdeviceptr base = 0;
    Region* r = findRegion(s, address, 0, &base);
    if (!r || address - base >= r->size) return nullptr;
    return static_cast<uint8_t*>(r->host) + (address - base);
}

HWSIM_EXPORT int hwsim_cuda_call_count(const char* entry) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return sim::countCalls(s.log, entry);
}

HWSIM_EXPORT int hwsim_cuda_call_log_size(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.log.size());
}

HWSIM_EXPORT int hwsim_cuda_call_log_entry(int index, HwSimCudaCall* out) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return sim::copyRecord(s.log, index, out);
}

HWSIM_EXPORT void hwsim_cuda_live(HwSimCudaLive* out) {
    if (!out) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::memset(out, 0, sizeof(*out));
    out->contexts = static_cast<int>(s.contexts.size());
    for (const auto& r : s.regions) {
        if (r.second.allocated)
            ++out->allocations;
        else
            ++out->regions;
    }
    out->pendingCopies = static_cast<int>(s.pending.size());
    for (const auto& st : s.stacks) out->stackedContexts += static_cast<int>(st.second.size());
}

HWSIM_EXPORT int hwsim_cuda_violation_count(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.violations.count;
}

HWSIM_EXPORT int hwsim_cuda_last_violation(char* text, int size) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return sim::copyText(s.violations.last, text, size);
}

HWSIM_EXPORT CUcontext hwsim_cuda_current_context(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.stacks.find(sim::threadId());
    return (it == s.stacks.end() || it->second.empty()) ? nullptr : it->second.back();
}

HWSIM_EXPORT int hwsim_cuda_context_stack_depth(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.stacks.find(sim::threadId());
    return it == s.stacks.end() ? 0 : static_cast<int>(it->second.size());
}

HWSIM_EXPORT uint64_t hwsim_cuda_thread_id(void) { return sim::threadId(); }

HWSIM_EXPORT int hwsim_cuda_context_valid(CUcontext ctx) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return ctx && s.contexts.count(ctx) ? 1 : 0;
}

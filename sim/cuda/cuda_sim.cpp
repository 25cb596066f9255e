// CUDA driver stand-in (libcuda.so.1): devices, per-thread context stacks,
// host memory behind opaque device addresses and the two-dimensional copy,
// with a call record, strict checks and failure injection for tests.
// The behaviour is described in cuda_sim_control.h.
//
// Locks: `State::mutex` guards the object tables (devices, contexts, the
// registry of thread stacks) and is held only for a lookup (shared) or a
// table change (exclusive); each part of the device address space has its
// region table under a lock of its own (Shard), held for a lookup or a
// change; `Records::mutex` guards the call record, the failure plan and the
// violations, held only for one check or append. Each thread's context stack
// has a lock of its own, and each region a use lock that copies hold
// (shared) while they read or write its memory, so that a copy runs under no
// process-wide lock and a region goes only once no copy uses it. Order:
// State::mutex, then a Shard's or a stack's lock, then Records::mutex; a
// region's use lock is taken shared under its Shard's lock (it never waits
// there: a region still in the table is not being removed) and exclusively
// with no other lock of this library held. A context's deferred copies are
// queued under its pendingMutex (taken under State::mutex) and performed
// under its syncMutex (taken with no other lock held).

#include "cuda/cuda_sim_control.h"
#include "common/sim_call.h"
#include "common/sim_support.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace {

// Opaque handle ranges: never valid host addresses in a user-space process
// and never reused, so a stale handle stays recognisably stale.
constexpr uintptr_t kContextBase = 0x5C0000000000ull;
constexpr CUdeviceptr kDeviceBase = 0x7A0000000000ull;
constexpr CUdeviceptr kDeviceGap = 0x10000;  // between two blocks, so overruns never land in a neighbour
// The device address space is split into parts of kShardSpan bytes from
// kDeviceBase, each with a region table of its own.
constexpr size_t kShards = 64;
constexpr CUdeviceptr kShardSpan = 1ull << 52;

struct Region {
    void* host = nullptr;
    size_t size = 0;
    bool allocated = false;   // cuMemAlloc*: host block owned by the stand-in
    CUcontext owner = nullptr;
    std::shared_mutex use;    // shared: a copy in progress; exclusive: the region is going
};
using RegionPtr = std::shared_ptr<Region>;

// The regions of one part of the device address space. Each thread registers
// and allocates in one part (chosen by its id), so sessions on several
// threads seldom meet on a table lock; a copy finds a region by its
// address's part.
struct Shard {
    std::mutex mutex;
    std::map<CUdeviceptr, RegionPtr> regions;   // by base address
    CUdeviceptr nextAddress = 0;
};

struct PendingCopy {
    CUDA_MEMCPY2D copy;
};

// One context: the deferred copies queued while it was current, which a
// synchronisation under it performs (its null stream).
struct Context {
    std::mutex syncMutex;               // held while its copies are performed, so a second
                                        // synchronisation returns only once they landed
    std::mutex pendingMutex;            // guards `pending`
    std::vector<PendingCopy> pending;
};
using ContextPtr = std::shared_ptr<Context>;

// One thread's context stack, top at back. Its own thread pushes and pops;
// other threads reach it through the registry (destroy, live counts, reset).
struct ThreadStack {
    std::mutex mutex;
    std::vector<CUcontext> contexts;
};

// The call record, failure plan and violations, under their own short lock.
struct Records {
    std::mutex mutex;
    std::atomic<bool> anyFailures{false};   // a failure rule was added since the plan was last cleared
    sim::FailurePlan failures;
    sim::FailurePlan faults;                 // results are sim::raiseSystemFault kinds
    std::atomic<bool> faultsPlanned{false};  // read without the lock on every call
    sim::CallLog<HwSimCudaCall> log;  // the most recent calls, with counts per entry
    sim::ViolationLog violations;
};

struct State {
    std::shared_mutex mutex;   // shared for a lookup, exclusive to change a table
    std::atomic<bool> initialised{false};
    std::atomic<int> pendingCopies{0};   // deferred copies queued and not yet performed, in all contexts
    std::vector<HwSimCudaDevice> devices;
    std::map<CUcontext, ContextPtr> contexts;
    uint64_t nextContext = 1;
    std::map<uint64_t, std::shared_ptr<ThreadStack>> stacks;  // by thread, while the thread lives
    Shard shards[kShards];
    std::atomic<bool> deferred{false};
    Records records;
    sim::Gate syncGate;

    State() {
        setDefaultDevices();
        for (size_t k = 0; k < kShards; ++k) shards[k].nextAddress = kDeviceBase + k * kShardSpan;
    }
    ~State() {
        for (Shard& shard : shards)
            for (auto& r : shard.regions)
                if (r.second->allocated) std::free(r.second->host);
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

void recordViolation(Records& r, const std::string& text) {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.violations.add(text);
}

void violation(State& s, const std::string& text) { recordViolation(s.records, text); }

// The calling thread's stack, null until it first uses one. A plain pointer:
// reading it registers nothing for the thread's end, which would keep this
// library loaded until the thread ends.
thread_local ThreadStack* t_stack = nullptr;

// Forgets a thread's stack when the thread ends, so a later thread that gets
// the same id starts with an empty stack, as it would with the real driver.
// Only threads that used a stack have one.
struct ThreadExit {
    std::shared_ptr<ThreadStack> stack;
    ~ThreadExit() {
        if (!stack) return;
        t_stack = nullptr;
        State& s = state();
        std::lock_guard<std::shared_mutex> lock(s.mutex);
        s.stacks.erase(sim::threadId());
    }
};
thread_local ThreadExit t_thread;

// The calling thread's stack, registered on first use; called without
// State::mutex held.
ThreadStack& ownStack(State& s) {
    if (!t_stack) {
        auto stack = std::make_shared<ThreadStack>();
        {
            std::lock_guard<std::shared_mutex> lock(s.mutex);
            s.stacks[sim::threadId()] = stack;
        }
        t_thread.stack = stack;
        t_stack = stack.get();
    }
    return *t_stack;
}

// The calling thread's current context (null with an empty or no stack).
CUcontext currentContext() {
    ThreadStack* stack = t_stack;
    if (!stack) return nullptr;
    std::lock_guard<std::mutex> lock(stack->mutex);
    return stack->contexts.empty() ? nullptr : stack->contexts.back();
}

// One recorded call; it also notes the calling thread's current context. The
// record lock is taken for the failure check (only while a rule may fire)
// and for the append when the call is done.
class Call : private sim::RecordedCall<Records, HwSimCudaCall, CUresult, &HwSimCudaCall::result, recordViolation> {
public:
    Call(State& s, const char* entry) : RecordedCall(s.records, entry), m_records(s.records) {
        rec().current = currentContext();
    }
    using RecordedCall::rec;
    bool injected(CUresult* out) {
        if (!m_records.anyFailures.load(std::memory_order_acquire)) return false;
        std::lock_guard<std::mutex> lock(m_records.mutex);
        return RecordedCall::injected(out);
    }
    CUresult done(CUresult status) {
        std::lock_guard<std::mutex> lock(m_records.mutex);
        return RecordedCall::done(status);
    }

private:
    Records& m_records;
};

bool validDevice(const State& s, CUdevice dev) { return dev >= 0 && dev < static_cast<int>(s.devices.size()); }

// The part of the address space an address lies in, or null.
Shard* shardOf(State& s, CUdeviceptr address) {
    if (address < kDeviceBase || address - kDeviceBase >= kShards * kShardSpan) return nullptr;
    return &s.shards[(address - kDeviceBase) / kShardSpan];
}

// The calling thread's part of the address space: its id hashed, so
// sessions on several threads mostly use parts of their own.
Shard& ownShard(State& s) {
    static_assert(kShards == 64, "six bits of the hash pick the part");
    return s.shards[(sim::threadId() * 0x9E3779B97F4A7C15ull) >> 58];
}

// The region holding [address, address + length), or null. With `use`, the
// region's use lock is taken shared (unless `held` is the region: its use
// lock is held already).
RegionPtr findRegion(State& s, CUdeviceptr address, size_t length, CUdeviceptr* base = nullptr,
                     std::shared_lock<std::shared_mutex>* use = nullptr, const Region* held = nullptr) {
    Shard* shard = shardOf(s, address);
    if (!shard) return nullptr;
    std::lock_guard<std::mutex> lock(shard->mutex);
    auto it = shard->regions.upper_bound(address);
    if (it == shard->regions.begin()) return nullptr;
    --it;
    CUdeviceptr start = it->first;
    const Region& r = *it->second;
    if (address < start || address - start > r.size || length > r.size - (address - start)) return nullptr;
    if (base) *base = start;
    if (use && &r != held) *use = std::shared_lock<std::shared_mutex>(it->second->use);
    return it->second;
}

// Enters a region in the calling thread's part of the address space.
CUdeviceptr addRegion(State& s, RegionPtr r) {
    Shard& shard = ownShard(s);
    std::lock_guard<std::mutex> lock(shard.mutex);
    CUdeviceptr address = shard.nextAddress;
    shard.nextAddress += (r->size + kDeviceGap + 0xFFF) & ~static_cast<CUdeviceptr>(0xFFF);
    shard.regions[address] = std::move(r);
    return address;
}

// Takes the region at exactly `address` out of its table when `take` says
// so; null when there is none or `take` refuses it.
template <class Take>
RegionPtr takeRegion(State& s, CUdeviceptr address, Take take) {
    Shard* shard = shardOf(s, address);
    if (!shard) return nullptr;
    std::lock_guard<std::mutex> lock(shard->mutex);
    auto it = shard->regions.find(address);
    if (it == shard->regions.end() || !take(*it->second)) return nullptr;
    RegionPtr r = std::move(it->second);
    shard->regions.erase(it);
    return r;
}

// A region taken out of the table goes once no copy uses it any more (its
// memory freed when the stand-in allocated it). Called with no lock held.
void retireRegion(const RegionPtr& r) {
    std::unique_lock<std::shared_mutex> exclusive(r->use);
    if (r->allocated) std::free(r->host);
    r->host = nullptr;
}

// One side of a copy: its first byte, and the region it lies in (null for
// host memory) with its use lock held shared (unless the other side holds it).
struct Side {
    uint8_t* first = nullptr;
    RegionPtr region;
    std::shared_lock<std::shared_mutex> use;
};

// Resolves one side of a copy to a host address of its first byte, checking
// that all rows lie inside a region. False (with a violation) when not.
// `other`: the region the other side holds already.
bool resolveSide(State& s, const char* side, CUmemorytype type, const void* host, CUdeviceptr device, size_t x,
                 size_t y, size_t pitch, size_t width, size_t height, Side* out, const Region* other = nullptr) {
    if (height > 1 && pitch < width) {
        violation(s, std::string(side) + ": pitch below the copy width");
        return false;
    }
    // Offsets and spans that wrap around could pass the region check while
    // the rows land elsewhere: refuse them.
    size_t offset = 0, span = 0;
    if (__builtin_mul_overflow(y, pitch, &offset) || __builtin_add_overflow(offset, x, &offset) ||
        __builtin_mul_overflow(height - 1, pitch, &span) || __builtin_add_overflow(span, width, &span) ||
        __builtin_add_overflow(offset, span, &span)) {
        violation(s, std::string(side) + ": copy region exceeds the address space");
        return false;
    }
    span -= offset;   // bytes from the first byte of the copy to its last
    if (type == CU_MEMORYTYPE_HOST) {
        if (!host) {
            violation(s, std::string(side) + ": null host pointer");
            return false;
        }
        out->first = static_cast<uint8_t*>(const_cast<void*>(host)) + offset;
        return true;
    }
    if (type == CU_MEMORYTYPE_DEVICE || type == CU_MEMORYTYPE_UNIFIED) {
        CUdeviceptr first = 0;
        if (__builtin_add_overflow(device, static_cast<CUdeviceptr>(offset), &first)) {
            violation(s, std::string(side) + ": copy region exceeds the address space");
            return false;
        }
        CUdeviceptr base = 0;
        RegionPtr r = findRegion(s, first, span, &base, &out->use, other);
        if (!r) {
            char text[200];
            std::snprintf(text, sizeof(text), "%s: device range 0x%llx+%zu lies outside every mapped region", side,
                          static_cast<unsigned long long>(first), span);
            violation(s, text);
            return false;
        }
        out->first = static_cast<uint8_t*>(r->host) + (first - base);
        out->region = std::move(r);
        return true;
    }
    violation(s, std::string(side) + ": unsupported memory type");
    return false;
}

// Both sides of a copy, each checked (and each refusal recorded), their
// regions held until the sides go.
bool resolveCopy(State& s, const CUDA_MEMCPY2D& c, Side* src, Side* dst) {
    const bool srcOk = resolveSide(s, "source", c.srcMemoryType, c.srcHost, c.srcDevice, c.srcXInBytes, c.srcY,
                                   c.srcPitch, c.WidthInBytes, c.Height, src);
    const bool dstOk = resolveSide(s, "destination", c.dstMemoryType, c.dstHost, c.dstDevice, c.dstXInBytes, c.dstY,
                                   c.dstPitch, c.WidthInBytes, c.Height, dst, src->region.get());
    return srcOk && dstOk;
}

// Checks a copy and performs it: the table locks only for the check, the
// rows move under the regions' use locks.
CUresult performCopy(State& s, const CUDA_MEMCPY2D& c) {
    if (c.WidthInBytes == 0 || c.Height == 0) return CUDA_SUCCESS;
    Side src, dst;
    if (!resolveCopy(s, c, &src, &dst)) return CUDA_ERROR_INVALID_VALUE;
    for (size_t row = 0; row < c.Height; ++row)
        std::memmove(dst.first + row * c.dstPitch, src.first + row * c.srcPitch, c.WidthInBytes);
    return CUDA_SUCCESS;
}

// Drops a context's deferred copies not yet performed (it goes); under
// State::mutex.
void dropPending(State& s, Context& c) {
    std::lock_guard<std::mutex> lock(c.pendingMutex);
    s.pendingCopies -= static_cast<int>(c.pending.size());
    c.pending.clear();
}

// Takes a context off every thread's stack; under State::mutex.
void removeFromStacks(State& s, CUcontext ctx) {
    for (auto& entry : s.stacks) {
        std::lock_guard<std::mutex> lock(entry.second->mutex);
        auto& st = entry.second->contexts;
        st.erase(std::remove(st.begin(), st.end(), ctx), st.end());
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

// A fault injected for this call (hwsim_cuda_fault_call), raised before any
// lock is taken, so that the frames it abandons hold no lock.
void raiseInjectedFault(State& s, const char* entry) {
    if (!s.records.faultsPlanned.load(std::memory_order_relaxed)) return;
    int fault = 0;
    {
        std::lock_guard<std::mutex> lock(s.records.mutex);
        if (!s.records.faults.check(entry, &fault)) return;
    }
    sim::raiseSystemFault(fault);
}

// Common prologue: injected fault, record, injected failure, initialisation
// check. The entry takes State::mutex itself where it reads or changes the
// tables.
#define SIM_BEGIN(name, needInit)                                  \
    State& s = state();                                            \
    raiseInjectedFault(s, name);                                   \
    Call call(s, name);                                            \
    {                                                              \
        CUresult injectedResult;                                   \
        if (call.injected(&injectedResult)) return call.done(injectedResult); \
    }                                                              \
    if ((needInit) && !s.initialised.load()) return call.done(CUDA_ERROR_NOT_INITIALIZED)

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
    std::shared_lock<std::shared_mutex> lock(s.mutex);
    *count = static_cast<int>(s.devices.size());
    return call.done(CUDA_SUCCESS);
}

HWSIM_EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
    SIM_BEGIN("cuDeviceGet", true);
    call.rec().intArg = ordinal;
    call.rec().pointerArg = device;
    if (!device) return call.done(CUDA_ERROR_INVALID_VALUE);
    std::shared_lock<std::shared_mutex> lock(s.mutex);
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
    std::shared_lock<std::shared_mutex> lock(s.mutex);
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
    std::shared_lock<std::shared_mutex> lock(s.mutex);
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
    ThreadStack& stack = ownStack(s);
    std::lock_guard<std::shared_mutex> lock(s.mutex);
    if (!validDevice(s, dev)) return call.done(CUDA_ERROR_INVALID_DEVICE);
    CUcontext ctx = reinterpret_cast<CUcontext>(kContextBase + 0x100 * s.nextContext++);
    s.contexts[ctx] = std::make_shared<Context>();
    {
        std::lock_guard<std::mutex> stackLock(stack.mutex);
        stack.contexts.push_back(ctx);
    }
    *pctx = ctx;
    call.rec().context = ctx;
    return call.done(CUDA_SUCCESS);
}

HWSIM_EXPORT CUresult cuCtxDestroy_v2(CUcontext ctx) {
    SIM_BEGIN("cuCtxDestroy_v2", true);
    call.rec().context = ctx;
    std::vector<RegionPtr> owned;   // the context's allocations go with it
    {
        std::lock_guard<std::shared_mutex> lock(s.mutex);
        if (!ctx || !s.contexts.count(ctx)) {
            violation(s, "cuCtxDestroy_v2 of a null or stale context");
            return call.done(CUDA_ERROR_INVALID_CONTEXT);
        }
        // Allowed when current on another thread: that thread just has no
        // current context afterwards.
        removeFromStacks(s, ctx);
        dropPending(s, *s.contexts[ctx]);
        s.contexts.erase(ctx);
        for (Shard& shard : s.shards) {
            std::lock_guard<std::mutex> shardLock(shard.mutex);
            for (auto it = shard.regions.begin(); it != shard.regions.end();) {
                if (it->second->allocated && it->second->owner == ctx) {
                    owned.push_back(std::move(it->second));
                    it = shard.regions.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    for (const RegionPtr& r : owned) retireRegion(r);
    return call.done(CUDA_SUCCESS);
}

HWSIM_EXPORT CUresult cuCtxPushCurrent_v2(CUcontext ctx) {
    SIM_BEGIN("cuCtxPushCurrent_v2", true);
    call.rec().context = ctx;
    ThreadStack& stack = ownStack(s);
    std::shared_lock<std::shared_mutex> lock(s.mutex);
    if (!ctx || !s.contexts.count(ctx)) {
        violation(s, "cuCtxPushCurrent_v2 of a null or stale context");
        return call.done(CUDA_ERROR_INVALID_CONTEXT);
    }
    std::lock_guard<std::mutex> stackLock(stack.mutex);
    stack.contexts.push_back(ctx);
    return call.done(CUDA_SUCCESS);
}

HWSIM_EXPORT CUresult cuCtxPopCurrent_v2(CUcontext* pctx) {
    SIM_BEGIN("cuCtxPopCurrent_v2", true);
    call.rec().pointerArg = pctx;
    ThreadStack& stack = ownStack(s);
    std::lock_guard<std::mutex> stackLock(stack.mutex);
    auto& st = stack.contexts;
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
    if (s.deferred.load()) {
        // Check now as the driver would, copy at synchronisation.
        const CUDA_MEMCPY2D& c = *pCopy;
        if (c.WidthInBytes && c.Height) {
            Side src, dst;   // regions let go before the table lock
            if (!resolveCopy(s, c, &src, &dst)) return call.done(CUDA_ERROR_INVALID_VALUE);
        }
        std::shared_lock<std::shared_mutex> lock(s.mutex);
        auto context = s.contexts.find(call.rec().current);
        if (context != s.contexts.end()) {
            std::lock_guard<std::mutex> pendingLock(context->second->pendingMutex);
            context->second->pending.push_back(PendingCopy{*pCopy});
            ++s.pendingCopies;
        }
        return call.done(CUDA_SUCCESS);
    }
    return call.done(performCopy(s, *pCopy));
}

namespace {

// Performs the deferred copies queued under a context (the calling thread's
// current one); a synchronisation under the same context on another thread
// waits until they landed.
CUresult performPending(State& s, CUcontext current) {
    if (s.pendingCopies.load() == 0) return CUDA_SUCCESS;   // none queued, none being performed
    ContextPtr context;
    {
        std::shared_lock<std::shared_mutex> lock(s.mutex);
        auto it = s.contexts.find(current);
        if (it == s.contexts.end()) return CUDA_SUCCESS;
        context = it->second;
    }
    std::lock_guard<std::mutex> sync(context->syncMutex);
    std::vector<PendingCopy> pending;
    {
        std::lock_guard<std::mutex> lock(context->pendingMutex);
        pending.swap(context->pending);
    }
    CUresult result = CUDA_SUCCESS;
    for (const PendingCopy& p : pending)
        if (performCopy(s, p.copy) != CUDA_SUCCESS) result = CUDA_ERROR_ILLEGAL_ADDRESS;
    s.pendingCopies -= static_cast<int>(pending.size());
    return result;
}

}  // namespace

HWSIM_EXPORT CUresult cuStreamSynchronize(CUstream stream) {
    State& s = state();
    {
        Call call(s, "cuStreamSynchronize");
        call.rec().stream = stream;
        CUresult injectedResult;
        if (call.injected(&injectedResult)) return call.done(injectedResult);
        if (!s.initialised.load()) return call.done(CUDA_ERROR_NOT_INITIALIZED);
        if (!call.rec().current) {
            violation(s, "cuStreamSynchronize without a current context");
            return call.done(CUDA_ERROR_INVALID_CONTEXT);
        }
        if (stream) return call.done(CUDA_ERROR_INVALID_HANDLE);
        if (!s.syncGate.closed()) return call.done(performPending(s, call.rec().current));
    }
    // A test holds the gate: wait outside the locks until it opens, then finish.
    s.syncGate.wait();
    Call call(s, "cuStreamSynchronize");
    call.rec().stream = stream;
    return call.done(performPending(s, call.rec().current));
}

HWSIM_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* dptr, size_t bytesize) {
    SIM_BEGIN("cuMemAlloc_v2", true);
    call.rec().pointerArg = dptr;
    call.rec().intArg = static_cast<int>(std::min<size_t>(bytesize, 0x7fffffff));
    if (!dptr || bytesize == 0) return call.done(CUDA_ERROR_INVALID_VALUE);
    if (!call.rec().current) return call.done(CUDA_ERROR_INVALID_CONTEXT);
    void* host = std::calloc(1, bytesize);
    if (!host) return call.done(CUDA_ERROR_OUT_OF_MEMORY);
    auto r = std::make_shared<Region>();
    r->host = host;
    r->size = bytesize;
    r->allocated = true;
    r->owner = call.rec().current;
    std::shared_lock<std::shared_mutex> lock(s.mutex);   // not while a context's allocations go
    *dptr = addRegion(s, std::move(r));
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
    auto r = std::make_shared<Region>();
    r->host = host;
    r->size = pitch * height;
    r->allocated = true;
    r->owner = call.rec().current;
    std::shared_lock<std::shared_mutex> lock(s.mutex);   // not while a context's allocations go
    *dptr = addRegion(s, std::move(r));
    *pPitch = pitch;
    return call.done(CUDA_SUCCESS);
}

HWSIM_EXPORT CUresult cuMemFree_v2(CUdeviceptr dptr) {
    SIM_BEGIN("cuMemFree_v2", true);
    call.rec().pointerArg = reinterpret_cast<const void*>(static_cast<uintptr_t>(dptr));
    const RegionPtr r = takeRegion(s, dptr, [](const Region& region) { return region.allocated; });
    if (!r) {
        violation(s, "cuMemFree_v2 of an address cuMemAlloc did not hand out");
        return call.done(CUDA_ERROR_INVALID_VALUE);
    }
    retireRegion(r);
    return call.done(CUDA_SUCCESS);
}

// ---------------------------------------------------------------------------
// Control
// ---------------------------------------------------------------------------

HWSIM_EXPORT void hwsim_cuda_reset(void) {
    State& s = state();
    s.syncGate.setClosed(false);
    std::vector<RegionPtr> regions;
    {
        std::lock_guard<std::shared_mutex> lock(s.mutex);
        s.initialised = false;
        s.setDefaultDevices();
        for (auto& c : s.contexts) dropPending(s, *c.second);
        s.contexts.clear();
        for (auto& entry : s.stacks) {
            std::lock_guard<std::mutex> stackLock(entry.second->mutex);
            entry.second->contexts.clear();
        }
        for (Shard& shard : s.shards) {
            std::lock_guard<std::mutex> shardLock(shard.mutex);
            for (auto& r : shard.regions) regions.push_back(std::move(r.second));
            shard.regions.clear();
        }
        s.deferred = false;
        std::lock_guard<std::mutex> records(s.records.mutex);
        s.records.failures.resetCounts();
        s.records.anyFailures = false;
        s.records.faults.resetCounts();
        s.records.faultsPlanned = false;
        s.records.log.clear();
        s.records.violations.clear();
    }
    for (const RegionPtr& r : regions) retireRegion(r);
}

HWSIM_EXPORT void hwsim_cuda_set_devices(const HwSimCudaDevice* devices, int count) {
    State& s = state();
    std::lock_guard<std::shared_mutex> lock(s.mutex);
    s.devices.clear();
    for (int i = 0; devices && i < count; ++i) {
        HwSimCudaDevice d = devices[i];
        d.name[sizeof(d.name) - 1] = '\0';
        s.devices.push_back(d);
    }
}

HWSIM_EXPORT void hwsim_cuda_set_deferred_copies(int deferred) { state().deferred = deferred != 0; }

HWSIM_EXPORT void hwsim_cuda_set_sync_gate(int closed) { state().syncGate.setClosed(closed != 0); }

HWSIM_EXPORT void hwsim_cuda_fail_call(const char* entry, int nth, int result) {
    if (!entry || nth < 0) return;
    Records& r = state().records;
    std::lock_guard<std::mutex> lock(r.mutex);
    r.failures.add(entry, nth, result);
    r.anyFailures = true;
}

HWSIM_EXPORT void hwsim_cuda_fault_call(const char* entry, int nth, int fault) {
    if (!entry || nth < 0) return;
    Records& r = state().records;
    std::lock_guard<std::mutex> lock(r.mutex);
    r.faults.add(entry, nth, fault);
    r.faultsPlanned = true;
}

HWSIM_EXPORT void hwsim_cuda_clear_failures(void) {
    Records& r = state().records;
    std::lock_guard<std::mutex> lock(r.mutex);
    r.failures.clear();
    r.anyFailures = false;
    r.faults.clear();
    r.faultsPlanned = false;
}

HWSIM_EXPORT CUdeviceptr hwsim_cuda_register_region(void* host, size_t size) {
    if (!host || size == 0) return 0;
    State& s = state();
    auto r = std::make_shared<Region>();
    r->host = host;
    r->size = size;
    return addRegion(s, std::move(r));
}

HWSIM_EXPORT int hwsim_cuda_unregister_region(CUdeviceptr address) {
    State& s = state();
    const RegionPtr r = takeRegion(s, address, [](const Region& region) { return !region.allocated; });
    if (!r) return -1;
    retireRegion(r);   // the memory stays the caller's once no copy uses it
    return 0;
}

HWSIM_EXPORT void* hwsim_cuda_host_pointer(CUdeviceptr address) {
    State& s = state();
    CUdeviceptr base = 0;
    RegionPtr r = findRegion(s, address, 0, &base);
    if (!r || address - base >= r->size) return nullptr;
    return static_cast<uint8_t*>(r->host) + (address - base);
}

HWSIM_EXPORT int hwsim_cuda_call_count(const char* entry) {
    Records& r = state().records;
    std::lock_guard<std::mutex> lock(r.mutex);
    return sim::countCalls(r.log, entry);
}

HWSIM_EXPORT int hwsim_cuda_call_log_size(void) {
    Records& r = state().records;
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<int>(r.log.size());
}

HWSIM_EXPORT int hwsim_cuda_call_log_entry(int index, HwSimCudaCall* out) {
    Records& r = state().records;
    std::lock_guard<std::mutex> lock(r.mutex);
    return sim::copyRecord(r.log, index, out);
}

HWSIM_EXPORT void hwsim_cuda_live(HwSimCudaLive* out) {
    if (!out) return;
    State& s = state();
    std::shared_lock<std::shared_mutex> lock(s.mutex);
    std::memset(out, 0, sizeof(*out));
    out->contexts = static_cast<int>(s.contexts.size());
    for (Shard& shard : s.shards) {
        std::lock_guard<std::mutex> shardLock(shard.mutex);
        for (const auto& r : shard.regions) {
            if (r.second->allocated)
                ++out->allocations;
            else
                ++out->regions;
        }
    }
    for (const auto& c : s.contexts) {
        std::lock_guard<std::mutex> pendingLock(c.second->pendingMutex);
        out->pendingCopies += static_cast<int>(c.second->pending.size());
    }
    for (const auto& st : s.stacks) {
        std::lock_guard<std::mutex> stackLock(st.second->mutex);
        out->stackedContexts += static_cast<int>(st.second->contexts.size());
    }
}

HWSIM_EXPORT int hwsim_cuda_violation_count(void) {
    Records& r = state().records;
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.violations.count;
}

HWSIM_EXPORT int hwsim_cuda_last_violation(char* text, int size) {
    Records& r = state().records;
    std::lock_guard<std::mutex> lock(r.mutex);
    return sim::copyText(r.violations.last, text, size);
}

HWSIM_EXPORT CUcontext hwsim_cuda_current_context(void) { return currentContext(); }

HWSIM_EXPORT int hwsim_cuda_context_stack_depth(void) {
    ThreadStack* stack = t_stack;
    if (!stack) return 0;
    std::lock_guard<std::mutex> lock(stack->mutex);
    return static_cast<int>(stack->contexts.size());
}

HWSIM_EXPORT uint64_t hwsim_cuda_thread_id(void) { return sim::threadId(); }

HWSIM_EXPORT int hwsim_cuda_context_valid(CUcontext ctx) {
    State& s = state();
    std::shared_lock<std::shared_mutex> lock(s.mutex);
    return ctx && s.contexts.count(ctx) ? 1 : 0;
}

HWSIM_EXPORT const HwSimCudaHooks* hwsim_cuda_hooks(void) {
    static const HwSimCudaHooks hooks = {&hwsim_cuda_register_region, &hwsim_cuda_unregister_region,
                                         &hwsim_cuda_current_context};
    return &hooks;
}

namespace {

// Tells the NVCUVID stand-in, when it is loaded, that this library came or
// goes: it keeps the hooks for the calls of every frame rather than looking
// this library up on each call (and takes no reference on it, so the
// product's loading and freeing of the driver stays as it is).
struct NvcuvidNotice {
    NvcuvidNotice() { tell("hwsim_nvcuvid_attach_cuda"); }
    ~NvcuvidNotice() { tell("hwsim_nvcuvid_detach_cuda"); }
    static void tell(const char* name) {
        auto fn = reinterpret_cast<void (*)(const HwSimCudaHooks*)>(sim::loadedLibrarySymbol("libnvcuvid.so.1", name));
        if (fn) fn(hwsim_cuda_hooks());
    }
};
const NvcuvidNotice g_nvcuvidNotice;

}  // namespace

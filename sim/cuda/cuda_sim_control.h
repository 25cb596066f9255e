// Control interface of the CUDA driver stand-in (libcuda.so.1).
//
// The stand-in exports, besides the driver entry points, the extern "C"
// functions declared below. Tests and other stand-ins reach them through
// dlopen("libcuda.so.1") + dlsym: the loader resolves that name to the same
// loaded copy the product uses, so the state seen here is the state the
// product's calls change. CudaSimControl::get() does that lookup once and keeps
// its library reference for the life of the process (the product may load and
// free the driver as often as it likes; the state stays until
// hwsim_cuda_reset()).
//
// Behaviour of the stand-in:
//  - Devices: a configurable list (default one device "Sim GPU 0", compute
//    capability 7.5). cuDeviceGet accepts ordinals below the count.
//  - cuInit must come first; other calls answer CUDA_ERROR_NOT_INITIALIZED
//    before it (cuGetErrorName excepted).
//  - Contexts: cuCtxCreate_v2 makes a context current on the calling thread
//    (pushed on that thread's stack); push/pop work on the calling thread's
//    stack only; cuCtxDestroy_v2 of a context current on some thread pops it
//    there (also on another thread). A thread's stack ends with the thread. A null or stale context answers
//    CUDA_ERROR_INVALID_CONTEXT.
//  - Memory: "device memory" is host memory behind opaque addresses that do
//    not point at it (dereferencing one faults). cuMemAlloc_v2 and
//    cuMemAllocPitch_v2 allocate such blocks; another stand-in registers its
//    own host memory with hwsim_cuda_register_region (the NVCUVID stand-in
//    does so for each mapped frame).
//  - cuMemcpy2DAsync_v2 (device to host, host to device, device to device,
//    host to host) needs a current context and checks that each device side
//    lies wholly inside one registered region; a copy that does not answers
//    CUDA_ERROR_INVALID_VALUE and counts as a violation. By default the copy is
//    done at once; with deferred copies it waits for cuStreamSynchronize
//    under the context that was current when it was queued (that context's
//    null stream: a synchronisation returns once every copy queued under its
//    context landed, and a destroyed context's copies are dropped), or a test
//    gate (see below), and the region is checked again then.
//  - cuGetErrorName gives the published name of every code of CUresult in
//    vendor/cuda_driver.h and leaves the pointer untouched (null) otherwise,
//    answering CUDA_ERROR_INVALID_VALUE.
//  - No call sleeps. cuStreamSynchronize blocks only while a test has closed
//    the sync gate, and returns as soon as the test opens it.
//
// Threading: every function may be called from any thread. The stand-in keeps
// each thread's context stack under a lock of its own and its tables (devices,
// contexts, regions) and its record (calls, failures, violations) under two
// short process-wide locks, held for a lookup or an append only: a copy moves
// its rows under no process-wide lock, holding only the regions it reads and
// writes, and a region is unregistered or freed once no copy uses it. So
// sessions on several threads run side by side as on a driver; the record
// keeps each thread's calls in the order they were made, the calls of several
// threads in the order they ended. Records are copies and stay valid after
// the call that fills them returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/sim_control_loader.h"
#include "vendor/cuda_driver.h"

extern "C" {

// One device of the configurable list.
struct HwSimCudaDevice {
    char name[128];   // NUL-terminated
    int major;        // compute capability
    int minor;
};

// One recorded driver call (every entry point is recorded, failures too).
struct HwSimCudaCall {
    char entry[40];          // published entry name, e.g. "cuCtxPopCurrent_v2"
    uint64_t thread;         // (uint64_t)pthread_self() of the caller
    int result;              // CUresult answered
    int intArg;              // cuInit flags, cuDeviceGet ordinal, cuDeviceGetName length, ctx flags
    CUdevice device;         // device argument or result
    CUcontext context;       // context argument, created or popped context
    CUcontext current;       // calling thread's current context when the call began
    const void* pointerArg;  // out-pointer / buffer argument as passed (null shows up here)
    CUstream stream;         // cuMemcpy2DAsync_v2, cuStreamSynchronize
    CUDA_MEMCPY2D copy;      // cuMemcpy2DAsync_v2: the descriptor as passed
};

// Counts of objects alive right now (zero after a clean teardown).
struct HwSimCudaLive {
    int contexts;        // created, not destroyed
    int allocations;     // cuMemAlloc_v2 / cuMemAllocPitch_v2 blocks not freed
    int regions;         // regions registered by other stand-ins, not unregistered
    int pendingCopies;   // deferred copies not yet done
    int stackedContexts; // contexts on any thread's stack, counted once per entry
};

// ---- lifecycle and configuration
void hwsim_cuda_reset(void);   // default devices, no contexts/allocations/regions, empty record, no faults
void hwsim_cuda_set_devices(const HwSimCudaDevice* devices, int count);  // count 0 is allowed
void hwsim_cuda_set_deferred_copies(int deferred);  // 0: copy at once (default); 1: at synchronise
void hwsim_cuda_set_sync_gate(int closed);          // 1: cuStreamSynchronize waits until reopened

// ---- failure injection
// The nth call (1 = the next one) of the named entry, counted from this call,
// answers result without doing anything. nth 0: every call until cleared.
void hwsim_cuda_fail_call(const char* entry, int nth, int result);
// The nth call of the named entry (counted the same way) raises a system fault
// instead: 1 access violation, 2 integer divide by zero, 3 stack overflow; the
// call is not recorded. For the Windows build's tests of the library's fault
// guard only: on Linux the fault ends the process.
void hwsim_cuda_fault_call(const char* entry, int nth, int fault);
void hwsim_cuda_clear_failures(void);   // injected results and faults

// ---- regions registered by other stand-ins (valid copy sources/targets)
// Returns the opaque device address standing for [host, host + size), or 0 when
// host is null or size 0. The memory stays the caller's; unregister it before
// freeing it.
CUdeviceptr hwsim_cuda_register_region(void* host, size_t size);
// 0 when the address was registered by hwsim_cuda_register_region, -1 otherwise.
// Returns once no copy from or to the region is in progress any more (later
// copies are refused): the memory may be freed then.
int hwsim_cuda_unregister_region(CUdeviceptr address);
// Host address behind a device address (any registered region or allocation),
// null when none; for tests and stand-ins, never for the product.
void* hwsim_cuda_host_pointer(CUdeviceptr address);

// ---- record and state
int hwsim_cuda_call_count(const char* entry);         // calls of one entry since reset; null: all
int hwsim_cuda_call_log_size(void);
int hwsim_cuda_call_log_entry(int index, HwSimCudaCall* out);  // 0 ok, -1 out of range
void hwsim_cuda_live(HwSimCudaLive* out);
int hwsim_cuda_violation_count(void);                  // copies refused by the region checks, other misuse
int hwsim_cuda_last_violation(char* text, int size);   // copies the last violation's text; its length
CUcontext hwsim_cuda_current_context(void);            // calling thread's current context
int hwsim_cuda_context_stack_depth(void);              // calling thread's stack depth
uint64_t hwsim_cuda_thread_id(void);                   // the id calls of this thread are recorded with
int hwsim_cuda_context_valid(CUcontext ctx);           // 1 when ctx is a live context (other stand-ins ask)

// ---- for the NVCUVID stand-in
// The functions it calls on every frame. It looks them up once: at its own
// load when this library is loaded already, otherwise when this library's
// load tells it (hwsim_nvcuvid_attach_cuda), until this library's unload
// tells it they are gone (hwsim_nvcuvid_detach_cuda).
struct HwSimCudaHooks {
    CUdeviceptr (*registerRegion)(void* host, size_t size);
    int (*unregisterRegion)(CUdeviceptr address);
    CUcontext (*currentContext)(void);
};
const HwSimCudaHooks* hwsim_cuda_hooks(void);   // static, never null

}  // extern "C"

// Header-only loader: the control functions of the loaded stand-in.
class CudaSimControl : public sim::ControlLoader<CudaSimControl> {
public:
#define HWSIM_CUDA_CONTROL(X)                                                                             \
    X(reset, hwsim_cuda_reset) X(setDevices, hwsim_cuda_set_devices)                                      \
    X(setDeferredCopies, hwsim_cuda_set_deferred_copies) X(setSyncGate, hwsim_cuda_set_sync_gate)         \
    X(failCall, hwsim_cuda_fail_call) X(faultCall, hwsim_cuda_fault_call)                                 \
    X(clearFailures, hwsim_cuda_clear_failures)                                                           \
    X(registerRegion, hwsim_cuda_register_region) X(unregisterRegion, hwsim_cuda_unregister_region)       \
    X(hostPointer, hwsim_cuda_host_pointer) X(callCount, hwsim_cuda_call_count)                           \
    X(callLogSize, hwsim_cuda_call_log_size) X(callLogEntry, hwsim_cuda_call_log_entry)                   \
    X(live, hwsim_cuda_live) X(violationCount, hwsim_cuda_violation_count)                                \
    X(lastViolation, hwsim_cuda_last_violation) X(currentContext, hwsim_cuda_current_context)             \
    X(contextStackDepth, hwsim_cuda_context_stack_depth) X(threadId, hwsim_cuda_thread_id)                \
    X(contextValid, hwsim_cuda_context_valid)

    HWSIM_CUDA_CONTROL(HWSIM_CONTROL_MEMBER)

    // Convenience: one device entry.
    static HwSimCudaDevice device(const char* name, int major, int minor) {
        HwSimCudaDevice d{};
        std::strncpy(d.name, name, sizeof(d.name) - 1);
        d.major = major;
        d.minor = minor;
        return d;
    }

private:
    HWSIM_CONTROL_CONSTRUCTOR(CudaSimControl, "libcuda.so.1", HWSIM_CUDA_CONTROL)
};

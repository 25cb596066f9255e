// Guards against failures inside code the library does not own.
//
// hwCatchEverything / hwCatchEverythingVoid: the catch-everything handler of
// the exported functions that have one (creation functions,
// HwReleaseVideoEncoder, the probes): the body runs under a C++ catch (...)
// inside platform::runGuarded, which takes system faults (access violations,
// divide by zero...) where the platform can. Either ends the body with the
// given failure result. A fault taken here abandons every frame between it and
// the handler, so it is the last resort: calls into vendor libraries are
// guarded where they are made, by HwVendorEntry.
//
// HwVendorEntry: one entry point of a vendor library (a driver's function
// list, a resolved export), called under platform::runGuarded. A system fault
// inside the vendor's code ends only the vendor's frames: the call answers
// HwVendorFailure<R>::value() and logs the fault, and the caller's frames go
// on and unwind normally, so what they built is released. On Linux the guard
// is a plain call (faults are signals, left to the host).
//
// Threading: an entry is read by any thread that calls it; it is written
// (bound, cleared, replaced) only while no call is made through it.
#pragma once

#include <cstdint>
#include <tuple>
#include <utility>

#include "hw_log.h"
#include "platform/platform.h"

template <class R, class F>
R hwCatchEverything(R failure, F body) {
    struct Call {
        F* body;
        R result;
    };
    Call call{&body, failure};
    const bool returned = platform::runGuarded(
        [](void* context) {
            Call* c = static_cast<Call*>(context);
            try {
                c->result = (*c->body)();
            } catch (...) {
            }
        },
        &call);
    return returned ? call.result : failure;
}

template <class F>
void hwCatchEverythingVoid(F body) {
    platform::runGuarded(
        [](void* context) {
            try {
                (*static_cast<F*>(context))();
            } catch (...) {
            }
        },
        &body);
}

// The answer of a vendor call that a system fault ended: a failure of the
// vendor's result type. Each back end specialises it for the status types of
// the vendor interface it binds (beside that binding); pointer results answer
// null.
template <class R>
struct HwVendorFailure;

template <class R>
struct HwVendorFailure<R*> {
    static R* value() { return nullptr; }
};

template <class Fn>
class HwVendorEntry;

template <class R, class... A>
class HwVendorEntry<R (*)(A...)> {
public:
    using Pointer = R (*)(A...);

    HwVendorEntry() = default;
    // name: the entry's published name, for the log line of a fault.
    explicit HwVendorEntry(const char* name, Pointer function = nullptr) : m_function(function), m_name(name) {}

    // Binds (or clears, with null) the vendor's function; the name stays.
    HwVendorEntry& operator=(Pointer function) {
        m_function = function;
        return *this;
    }
    // The vendor's function itself: tests for null, and lets a caller keep it
    // to bind it again later. A call through it is not guarded.
    operator Pointer() const { return m_function; }
    const char* name() const { return m_name; }

    // Calls the bound function (which must not be null) under the guard.
    R operator()(A... args) const {
        struct Call {
            Pointer function;
            std::tuple<A...> args;
            R result;
        };
        Call call{m_function, std::tuple<A...>(args...), HwVendorFailure<R>::value()};
        uint32_t fault = 0;
        const bool returned = platform::runGuarded(
            [](void* context) {
                Call* c = static_cast<Call*>(context);
                c->result = std::apply(c->function, c->args);
            },
            &call, &fault);
        if (returned) return call.result;
        HwLog(4, "%s raised system exception 0x%08x; the call answers failure\n", m_name,
              static_cast<unsigned>(fault));
        return HwVendorFailure<R>::value();
    }

private:
    Pointer m_function = nullptr;
    const char* m_name = "vendor entry";
};

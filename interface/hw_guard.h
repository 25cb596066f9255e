// The catch-everything handler of the exported functions that have one
// (creation functions, HwReleaseVideoEncoder, the probes): the body runs under
// a C++ catch (...) inside platform::runGuarded, which takes system faults
// (access violations, divide by zero...) where the platform can. Either ends
// the body with the given failure result.
#pragma once

#include <utility>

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

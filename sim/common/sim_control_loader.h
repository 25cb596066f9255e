// Base of the header-only control loaders: one process-wide instance per
// stand-in that opens the library by the name the product loads (so the
// loader resolves it to the copy the product uses) and binds its control
// functions by name (sim_support.h). The library reference is kept for the life of the
// process, so the stand-in's state survives the product freeing it.
//
// Threading: get() is safe from any thread (a function-local static); the
// bound pointers are written once, in the derived constructor.
#pragma once

#include "common/sim_support.h"

// A derived loader lists its functions once, as X(member, exported_function)
// entries of a list macro. It expands the list with HWSIM_CONTROL_MEMBER for
// its members (function pointers, null until bound) and writes
// HWSIM_CONTROL_CONSTRUCTOR(Class, library, list) in its private section: the
// constructor that opens the library and binds every function, and the
// friend declaration that lets get() call it.
#define HWSIM_CONTROL_MEMBER(member, fn) decltype(&fn) member = nullptr;
#define HWSIM_CONTROL_BIND(member, fn) all = bind(member, #fn) && all;
#define HWSIM_CONTROL_CONSTRUCTOR(Class, library, list) \
    Class() : ControlLoader(library) {                  \
        if (!loaded()) return;                          \
        bool all = true;                                \
        list(HWSIM_CONTROL_BIND)                        \
        setOk(all);                                     \
    }                                                   \
    friend class sim::ControlLoader<Class>;

namespace sim {

// Derived gets its constructor from HWSIM_CONTROL_CONSTRUCTOR (above).
template <class Derived>
class ControlLoader {
public:
    static Derived& get() {
        static Derived instance;
        return instance;
    }
    bool ok() const { return m_ok; }

protected:
    explicit ControlLoader(const char* library) : m_lib(openLibrary(library)) {}

    bool loaded() const { return m_lib != nullptr; }
    template <class F>
    bool bind(F& f, const char* name) {
        f = reinterpret_cast<F>(librarySymbol(m_lib, name));
        return f != nullptr;
    }
    void setOk(bool ok) { m_ok = ok; }

private:
    void* m_lib = nullptr;  // kept loaded for the life of the process
    bool m_ok = false;
};

}  // namespace sim

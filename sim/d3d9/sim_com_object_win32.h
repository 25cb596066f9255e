// COM objects of the Direct3D 9 and DXVA2 stand-ins in the Windows build,
// laid out as the system's interfaces: the interface structure that MinGW-w64
// declares in C form (CINTERFACE, which the including source defines before
// any header) first, its table filled from the system's own table type.
//
// A table starts with every slot answering E_NOTIMPL (and printing what was
// called), then the stand-in sets the slots it implements by name, so a call
// the stand-in does not expect is refused and never jumps into nothing.
//
// SimObject<Interface, Derived>: an atomic reference count that starts at one
// (the reference handed to the caller), deletion of Derived at zero, and the
// owning library's live-object counter, which tests read to see that
// everything was released.
#pragma once

#if !defined(CINTERFACE)
#error "the stand-ins implement the C form of the system's interfaces: define CINTERFACE first"
#endif

#include <atomic>
#include <cstdio>

#include "vendor/d3d9_dxva2.h"

namespace sim {

// Any slot a stand-in leaves alone. On x64 Windows the caller removes its own
// arguments, so one function serves every signature.
inline HRESULT WINAPI unexpectedSlot() {
    std::fprintf(stderr, "Direct3D stand-in: a method it does not implement was called\n");
    return E_NOTIMPL;
}

template <class Vtbl>
void refuseEverySlot(Vtbl* table) {
    static_assert(sizeof(Vtbl) % sizeof(void*) == 0, "a method table holds pointers only");
    void** slots = reinterpret_cast<void**>(table);
    for (size_t i = 0; i < sizeof(Vtbl) / sizeof(void*); ++i) slots[i] = reinterpret_cast<void*>(&unexpectedSlot);
}

template <class Interface, class Derived>
struct SimObject {
    Interface iface;  // first: a pointer to the object is a pointer to the interface
    std::atomic<ULONG> refs{1};
    std::atomic<int>* live;

    explicit SimObject(std::atomic<int>& liveObjects) : live(&liveObjects) { live->fetch_add(1); }
    ~SimObject() { live->fetch_sub(1); }
    SimObject(const SimObject&) = delete;
    SimObject& operator=(const SimObject&) = delete;

    Interface* get() { return &iface; }
    static Derived* from(Interface* self) { return reinterpret_cast<Derived*>(self); }

    static HRESULT WINAPI queryInterface(Interface* self, REFIID riid, void** object) {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown)) {
            addRef(self);
            *object = self;
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    static ULONG WINAPI addRef(Interface* self) { return from(self)->refs.fetch_add(1) + 1; }
    static ULONG WINAPI release(Interface* self) {
        Derived* object = from(self);
        const ULONG left = object->refs.fetch_sub(1) - 1;
        if (left == 0) delete object;
        return left;
    }

    // A table with every slot refused but the three of IUnknown.
    template <class Vtbl>
    static Vtbl unknownTable() {
        Vtbl table;
        refuseEverySlot(&table);
        table.QueryInterface = &queryInterface;
        table.AddRef = &addRef;
        table.Release = &release;
        return table;
    }
};

// A surface of either stand-in: nothing behind it but its reference count.
struct SimSurface : SimObject<IDirect3DSurface9, SimSurface> {
    explicit SimSurface(std::atomic<int>& liveObjects) : SimObject(liveObjects) {
        static const IDirect3DSurface9Vtbl table = unknownTable<IDirect3DSurface9Vtbl>();
        iface.lpVtbl = const_cast<IDirect3DSurface9Vtbl*>(&table);
    }
};

// AddRef / Release through the object's own table.
template <class Interface>
Interface* retain(Interface* object) {
    if (object) object->lpVtbl->AddRef(object);
    return object;
}
template <class Interface>
void releaseObject(Interface* object) {
    if (object) object->lpVtbl->Release(object);
}

}  // namespace sim

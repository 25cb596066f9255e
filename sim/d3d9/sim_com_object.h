// Reference counting shared by the Direct3D 9 and DXVA2 stand-ins.
//
// SimComObject<Interface> implements IUnknown for one stand-in object: an
// atomic reference count that starts at one (the reference handed to the
// caller), deletion at zero, and a live-object counter of the owning library
// that tests read to see that everything was released.
#pragma once

#include <atomic>

#include "vendor/d3d9_dxva2.h"

namespace sim {

template <class Interface>
class SimComObject : public Interface {
public:
    explicit SimComObject(std::atomic<int>& liveObjects) : m_live(liveObjects) { m_live.fetch_add(1); }

    d3d::HRESULT D3D_CALL QueryInterface(d3d::REFIID riid, void** object) override {
        if (!object) return d3d::E_POINTER;
        if (riid == d3d::IID_IUnknown) {
            AddRef();
            *object = static_cast<d3d::IUnknown*>(this);
            return d3d::S_OK;
        }
        *object = nullptr;
        return d3d::E_NOINTERFACE;
    }
    d3d::ULONG D3D_CALL AddRef() override { return m_refs.fetch_add(1) + 1; }
    d3d::ULONG D3D_CALL Release() override {
        const d3d::ULONG left = m_refs.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }
    d3d::ULONG references() const { return m_refs.load(); }

protected:
    virtual ~SimComObject() { m_live.fetch_sub(1); }

private:
    std::atomic<d3d::ULONG> m_refs{1};
    std::atomic<int>& m_live;
};

// A surface of either stand-in: nothing behind it but its reference count.
class SimSurface final : public SimComObject<d3d::IDirect3DSurface9> {
public:
    explicit SimSurface(std::atomic<int>& liveObjects) : SimComObject(liveObjects) {}
};

}  // namespace sim

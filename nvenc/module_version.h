// CModuleVersion: the fixed file version of a loaded module, read through the
// platform layer's version-resource functions. The NVIDIA encoder's factory
// uses one, locally, to gate on the NVENC driver library's version.
//
// Threading: an object is used by one thread at a time.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace nvenc {

class CModuleVersion : public platform::FixedFileInfo {
public:
    CModuleVersion();
    virtual ~CModuleVersion();
    CModuleVersion(const CModuleVersion&) = delete;
    CModuleVersion& operator=(const CModuleVersion&) = delete;

    // Loads the module by name (keeping the reference) and reads its fixed file
    // information into the fields. True when the version resource carries the
    // signature 0xFEEF04BD; every failure leaves the fields zero (0.0.0.0).
    bool queryFileVersion(const char* moduleName);

    // dwFileVersionMS * 2^32 + dwFileVersionLS.
    uint64_t fileVersion() const {
        return (static_cast<uint64_t>(dwFileVersionMS) << 32) | dwFileVersionLS;
    }
    // Drops the module reference of the last query.
    void freeModule() { m_module.reset(); }
    // Frees the version block of the last query.
    void freeVersionBlock();
    bool holdsModule() const { return static_cast<bool>(m_module); }
    bool holdsVersionBlock() const { return m_versionBlock != nullptr; }

private:
    void clearFields();

    void* m_versionBlock = nullptr;
    platform::Library m_module;
};

// a.b.c.d as the 64-bit number compared by the version gate.
constexpr uint64_t makeFileVersion(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return (static_cast<uint64_t>((a << 16) | b) << 32) | ((c << 16) | d);
}

}  // namespace nvenc

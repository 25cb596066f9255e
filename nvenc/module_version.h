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
    // The NVIDIA driver version the file version carries (driverVersionOf).
    uint32_t driverVersion() const;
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

// a.b.c.d as one 64-bit number (dwFileVersionMS * 2^32 + dwFileVersionLS).
constexpr uint64_t makeFileVersion(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return (static_cast<uint64_t>((a << 16) | b) << 32) | ((c << 16) | d);
}

// The NVIDIA driver version that a driver file's version a.b.c.d carries in
// its last two fields (dwFileVersionLS), in hundredths: driver MMM.mm is
// c = 10 + MMM / 100 and d = (MMM % 100) * 100 + mm, so 6.14.13.4475 and
// 10.18.13.4475 both carry 344.75 (34475), 27.21.14.5638 456.38 and
// 31.0.15.3623 536.23. The first two fields name the Windows driver model,
// which changes between Windows releases, and are not part of it. A third
// field below 10 carries no driver version (0); a fourth above 9999 counts as
// 9999, so that versions keep the order of their last two fields.
constexpr uint32_t driverVersionOf(uint32_t fileVersionLS) {
    const uint32_t c = fileVersionLS >> 16;
    const uint32_t d = fileVersionLS & 0xFFFFu;
    return c < 10 ? 0 : (c - 10) * 10000 + (d > 9999 ? 9999 : d);
}

}  // namespace nvenc

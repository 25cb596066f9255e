#include "nvenc/module_version.h"

#include <cstring>
#include <string>

namespace nvenc {

CModuleVersion::CModuleVersion() { clearFields(); }

CModuleVersion::~CModuleVersion() {
    m_module.reset();
    freeVersionBlock();
}

uint32_t CModuleVersion::driverVersion() const { return driverVersionOf(dwFileVersionLS); }

void CModuleVersion::clearFields() {
    std::memset(static_cast<platform::FixedFileInfo*>(this), 0, sizeof(platform::FixedFileInfo));
}

void CModuleVersion::freeVersionBlock() {
    platform::deallocate(m_versionBlock);
    m_versionBlock = nullptr;
}

bool CModuleVersion::queryFileVersion(const char* moduleName) {
    m_module.reset();
    m_module.load(moduleName);
    clearFields();

    platform::ModuleHandle module = platform::getModuleHandle(moduleName);
    if (!module) return false;
    const std::string path = platform::getModuleFileName(module);
    if (path.empty()) return false;
    const uint32_t size = platform::getFileVersionInfoSize(path);
    if (size == 0) return false;
    freeVersionBlock();
    m_versionBlock = platform::allocate(size);
    if (!m_versionBlock) return false;
    if (!platform::getFileVersionInfo(path, size, m_versionBlock)) return false;
    const platform::FixedFileInfo* info = nullptr;
    uint32_t length = 0;
    if (!platform::verQueryRootValue(m_versionBlock, &info, &length) || !info ||
        length < sizeof(platform::FixedFileInfo))
        return false;
    std::memcpy(static_cast<platform::FixedFileInfo*>(this), info, sizeof(platform::FixedFileInfo));
    return dwSignature == platform::kFixedFileInfoSignature;
}

}  // namespace nvenc

// HwCreateNvVideoEncoder: driver-version gate, class family, session object,
// its init, and the facade handed to the host.
#include <memory>

#include "backend_factories.h"
#include "hw_log.h"
#include "hw_owner.h"
#include "nvenc/module_version.h"
#include "nvenc/nvenc_encoder.h"
#include "nvenc/nvenc_factory.h"
#include "nvenc/nvenc_h264_session.h"
#include "nvenc/nvenc_hevc_session.h"

// This family builds H.264 only; any other type, HEVC included, yields null, which
// HwCreateNvVideoEncoder reports as a failed session creation.
std::unique_ptr<HwVideoEncoder_nvidia_base_private> HwCreateNvVideoEncoder_prviate_ver40(int type) {
    std::unique_ptr<HwVideoEncoder_nvidia_base_private> session;
    if (type == HW_NVIDIA_H264) {
        session.reset(new NvEncodeAPI_Ver40::HwVideoEncoder_nvidia_h264_private());
        session->m_encodeGuid = NV_ENC_CODEC_H264_GUID;
    }
    return session;
}

std::unique_ptr<HwVideoEncoder_nvidia_base_private> HwCreateNvVideoEncoder_prviate_ver50(int type) {
    std::unique_ptr<HwVideoEncoder_nvidia_base_private> session;
    if (type == HW_NVIDIA_H264) {
        session.reset(new NvEncodeAPI_Ver50::HwVideoEncoder_nvidia_h264_private());
        session->m_encodeGuid = NV_ENC_CODEC_H264_GUID;
    } else if (type == HW_NVIDIA_HEVC) {
        session.reset(new NvEncodeAPI_Ver50::HwVideoEncoder_nvidia_hevc_private());
        session->m_encodeGuid = NV_ENC_CODEC_HEVC_GUID;
    }
    return session;
}

// Only these two codes keep a result of their own, so the host can tell a missing library or a
// refused session from other init failures.
int nvenc::createResultForInitError(int32_t code) {
    switch (code) {
    case HW_NVENC_LOAD_LIBRARY_FAILED:
        return HW_RET_LOAD_LIBRARY_FAILED;
    case HW_NVENC_CREATE_SESSION_FAILED:
        return HW_RET_CREATE_SESSION_FAILED;
    default:
        return HW_RET_INIT_FAILED;
    }
}

// Writes *out only on success; on every failure the caller's pointer keeps its value. The driver
// gate runs before the type is looked at, so an unsupported type on an old driver is reported as
// out of date.
int HwCreateNvVideoEncoder(int type, HwVideoEncoder** out) {
    if (!out) {
        HwLog(4, "HwCreateNvVideoEncoder: null output pointer\n");
        return HW_RET_UNSUPPORTED_TYPE;
    }
    unsigned generation = 0;
    {
        // Only the version fields are read; the query's module reference and
        // version block are gone when this scope ends.
        nvenc::CModuleVersion version;
        version.queryFileVersion(kEncodeLibName);
        const uint32_t v = version.driverVersion();
        if (v < nvenc::kMinDriverVersion) {
            HwLog(1, "driver out of date, ver = %u.%u.%u.%u\n", version.dwFileVersionMS >> 16,
                  version.dwFileVersionMS & 0xFFFF, version.dwFileVersionLS >> 16, version.dwFileVersionLS & 0xFFFF);
            return HW_RET_DRIVER_OUT_OF_DATE;
        }
        // Versions 34476 to 34708 select 0x40, 34709 and up 0x50. The value is printed in
        // hexadecimal below, so the log reads ver40 or ver50.
        generation = v < nvenc::kVer50DriverVersion ? 0x40 : 0x50;
    }

    // The facade's destructor is protected, so a plain std::unique_ptr could not delete it.
    HwOwner<HwVideoEncoder_nvidia> facade(new HwVideoEncoder_nvidia());
    std::unique_ptr<HwVideoEncoder_nvidia_base_private> session =
        generation == 0x40 ? HwCreateNvVideoEncoder_prviate_ver40(type) : HwCreateNvVideoEncoder_prviate_ver50(type);
    // Reached when the family has no class for the type, such as HEVC with 0x40. The facade has no
    // session yet, so its destructor returns at once.
    if (!session) {
        facade.reset();
        HwLog(4, "HwCreateNvVideoEncoder_prviate_ver%x failed.\n", generation);
        return HW_RET_CREATE_SESSION_FAILED;
    }
    facade->attachSession(std::move(session));

    // A throwing init leaves through the owner, which releases everything.
    if (facade->init()) {
        *out = facade.release();
        return HW_RET_OK;
    }
    // Code and text are taken before endEncode, which destroys the session: afterwards session()
    // is null and getLastError() gives the no-error text.
    const int32_t code = facade->session()->m_lastError;
    const char* text = facade->session()->getLastError();
    const int result = nvenc::createResultForInitError(code);
    HwLog(4, "%s Error:%s\n", "HwCreateNvVideoEncoder", text);
    // Releases what the failed init left, trying a second time if the first release fails; the
    // facade's destructor then finds no session.
    facade->endEncode();
    facade.reset();
    return result;
}

// The class family and codec of an NVIDIA encoder's session, as the version
// gate chose them: "Ver40-h264", "Ver50-h264", "Ver50-hevc"; "none" for no
// encoder.
#pragma once

#include "nvenc/nvenc_encoder.h"
#include "nvenc/nvenc_h264_session.h"
#include "nvenc/nvenc_hevc_session.h"

inline const char* familyOf(HwVideoEncoder* encoder) {
    if (!encoder) return "none";
    HwVideoEncoder_nvidia_base_private* session = static_cast<HwVideoEncoder_nvidia*>(encoder)->session();
    if (dynamic_cast<NvEncodeAPI_Ver40::HwVideoEncoder_nvidia_h264_private*>(session)) return "Ver40-h264";
    if (dynamic_cast<NvEncodeAPI_Ver50::HwVideoEncoder_nvidia_h264_private*>(session)) return "Ver50-h264";
    if (dynamic_cast<NvEncodeAPI_Ver50::HwVideoEncoder_nvidia_hevc_private*>(session)) return "Ver50-hevc";
    return "unknown";
}

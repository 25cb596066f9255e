#include "nvenc/nvenc_hevc_session.h"

#include <cstring>

#include "hw_log.h"

namespace NvEncodeAPI_Ver50 {

HwVideoEncoder_nvidia_hevc_private::HwVideoEncoder_nvidia_hevc_private() {
    std::memset(&m_initParams, 0, sizeof(m_initParams));
    m_initParams.version = nvenc::kInitParamsVersion;
}

HwVideoEncoder_nvidia_hevc_private::~HwVideoEncoder_nvidia_hevc_private() = default;

bool HwVideoEncoder_nvidia_hevc_private::beginEncode(bool) {
    HwLog(4, "HEVC beginEncode: the NVIDIA HEVC encoder is not available\n");
    return false;
}

bool HwVideoEncoder_nvidia_hevc_private::reconfigure(int, int, int, int) {
    HwLog(4, "HEVC reconfigure: the NVIDIA HEVC encoder is not available\n");
    return false;
}

bool HwVideoEncoder_nvidia_hevc_private::restartEncode(bool) {
    HwLog(4, "HEVC restartEncode: the NVIDIA HEVC encoder is not available\n");
    return false;
}

bool HwVideoEncoder_nvidia_hevc_private::addRawFrame(const HwRawFrame*, int, const int*, int, int) {
    HwLog(4, "HEVC addRawFrame: the NVIDIA HEVC encoder is not available\n");
    return false;
}

bool HwVideoEncoder_nvidia_hevc_private::captureParameterSets(const uint8_t*, uint32_t) {
    HwLog(4, "HEVC captureParameterSets: the NVIDIA HEVC encoder is not available\n");
    return false;
}

void HwVideoEncoder_nvidia_hevc_private::parseFrameType(const uint8_t*, uint32_t, int32_t* frameType, int32_t*,
                                                        int32_t*, int32_t) {
    HwLog(4, "HEVC parseFrameType: the NVIDIA HEVC encoder is not available\n");
    if (frameType) *frameType = HW_FRAME_UNKNOWN;
}

NVENCSTATUS HwVideoEncoder_nvidia_hevc_private::encodePicture(NV_ENC_INPUT_PTR, NV_ENC_OUTPUT_PTR, int, int,
                                                              uint32_t, uint32_t, int) {
    HwLog(4, "HEVC encodePicture: the NVIDIA HEVC encoder is not available\n");
    return NV_ENC_ERR_UNIMPLEMENTED;
}

}  // namespace NvEncodeAPI_Ver50

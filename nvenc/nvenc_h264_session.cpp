#include "nvenc/nvenc_h264_session.h"

#include <cstring>

#include "hw_log.h"

namespace nvenc {

H264Session::H264Session() {
    std::memset(&m_initParams, 0, sizeof(m_initParams));
    m_initParams.version = kInitParamsVersion;
}

H264Session::~H264Session() = default;

bool H264Session::beginEncode(bool) {
    HwLog(4, "H.264 beginEncode is not available\n");
    return false;
}

bool H264Session::reconfigure(int, int, int, int) {
    HwLog(4, "H.264 reconfigure is not available\n");
    return false;
}

bool H264Session::restartEncode(bool) {
    HwLog(4, "H.264 restartEncode is not available\n");
    return false;
}

bool H264Session::addRawFrame(const HwRawFrame*, int, const int*, int, int) {
    HwLog(4, "H.264 addRawFrame is not available\n");
    return false;
}

void H264Session::releaseOutputBuffer(const HwEncodedOutputFrame* frame) {
    HwVideoEncoder_nvidia_base_private::releaseOutputBuffer(frame);
}

bool H264Session::captureParameterSets(const uint8_t*, uint32_t) {
    HwLog(4, "H.264 captureParameterSets is not available\n");
    return false;
}

void H264Session::parseFrameType(const uint8_t*, uint32_t, int32_t* frameType, int32_t*, int32_t*, int32_t) {
    HwLog(4, "H.264 parseFrameType is not available\n");
    if (frameType) *frameType = HW_FRAME_UNKNOWN;
}

NVENCSTATUS H264Session::encodePicture(NV_ENC_INPUT_PTR, NV_ENC_OUTPUT_PTR, int, int, uint32_t, uint32_t, int) {
    HwLog(4, "H.264 encodePicture is not available\n");
    return NV_ENC_ERR_UNIMPLEMENTED;
}

}  // namespace nvenc

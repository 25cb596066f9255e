// The NVIDIA HEVC encoder session (NvEncodeAPI_Ver50 family only).
//
// The HEVC encoder is not built yet: its codec operations answer false with a
// log line, so a host that creates a type-3 encoder gets a bound session whose
// beginEncode fails. Everything shared (binding, buffers, read-out, queues)
// comes from the session base.
//
// Threading: every operation runs on the host's calling thread.
#pragma once

#include "nvenc/nvenc_session.h"

namespace NvEncodeAPI_Ver50 {

class HwVideoEncoder_nvidia_hevc_private final : public nvenc::HwVideoEncoder_nvidia_version_private {
public:
    HwVideoEncoder_nvidia_hevc_private();
    ~HwVideoEncoder_nvidia_hevc_private() override;

    bool beginEncode(bool start) override;                                           // 6
    bool reconfigure(int width, int height, int bitrateKbps, int frameRate) override;  // 7
    bool restartEncode(bool start) override;                                         // 8
    bool addRawFrame(const HwRawFrame* frame, int ackCount, const int* ackList, int lossClass,
                     int baseFrameNumber) override;                                  // 10
    bool captureParameterSets(const uint8_t* data, uint32_t size) override;         // 25
    void parseFrameType(const uint8_t* data, uint32_t size, int32_t* frameType, int32_t* nalRefIdc,
                        int32_t* nalType, int32_t pictureType) override;             // 26
    NVENCSTATUS encodePicture(NV_ENC_INPUT_PTR input, NV_ENC_OUTPUT_PTR bitstream, int width, int height,
                              uint32_t pts, uint32_t flags, int frameIdx) override;  // 27

    NV_ENC_INITIALIZE_PARAMS m_initParams;
};

}  // namespace NvEncodeAPI_Ver50

// The NVIDIA H.264 encoder session: one implementation, nvenc::H264Session,
// serves both class families; NvEncodeAPI_Ver40:: and NvEncodeAPI_Ver50::
// each name it through an empty final leaf so the family stays visible.
//
// Threading: synchronous; every operation runs on the host's calling thread.
#pragma once

#include "nvenc/nvenc_session.h"

namespace nvenc {

class H264Session : public HwVideoEncoder_nvidia_version_private {
public:
    H264Session();
    ~H264Session() override;

    bool beginEncode(bool start) override;                                           // 6
    bool reconfigure(int width, int height, int bitrateKbps, int frameRate) override;  // 7
    bool restartEncode(bool start) override;                                         // 8
    bool addRawFrame(const HwRawFrame* frame, int ackCount, const int* ackList, int lossClass,
                     int baseFrameNumber) override;                                  // 10
    void releaseOutputBuffer(const HwEncodedOutputFrame* frame) override;            // 15
    bool captureParameterSets(const uint8_t* data, uint32_t size) override;         // 25
    void parseFrameType(const uint8_t* data, uint32_t size, int32_t* frameType, int32_t* nalRefIdc,
                        int32_t* nalType, int32_t pictureType) override;             // 26
    NVENCSTATUS encodePicture(NV_ENC_INPUT_PTR input, NV_ENC_OUTPUT_PTR bitstream, int width, int height,
                              uint32_t pts, uint32_t flags, int frameIdx) override;  // 27

    NV_ENC_INITIALIZE_PARAMS m_initParams;
};

}  // namespace nvenc

namespace NvEncodeAPI_Ver40 {
class HwVideoEncoder_nvidia_h264_private final : public nvenc::H264Session {};
}  // namespace NvEncodeAPI_Ver40

namespace NvEncodeAPI_Ver50 {
class HwVideoEncoder_nvidia_h264_private final : public nvenc::H264Session {};
}  // namespace NvEncodeAPI_Ver50

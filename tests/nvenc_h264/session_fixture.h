// A bound H.264 session on the NVENC and CUDA stand-ins (nvenc_fixture.h),
// and raw frames to feed it.
#pragma once

#include <cstdint>

#include "../nvenc_base/nvenc_fixture.h"
#include "nvenc/nvenc_h264_session.h"

namespace h264test {

using nvenctest::makeConfig;
using nvenctest::RawPicture;
using Session = NvEncodeAPI_Ver50::HwVideoEncoder_nvidia_h264_private;

class SessionTest : public nvenctest::SessionFixture<Session> {
protected:
    void SetUp() override { startSession(NV_ENC_CODEC_H264_GUID, makeConfig()); }
    void TearDown() override { releaseAndCheck(false); }

    HwSimNvencPictureRecord lastPicture() { return picture(sim().pictureCount() - 1); }

    // Submits one generated frame of the configured size.
    bool submit(int frameNumber, uint32_t timestamp, uint32_t flags = 0, uint64_t userData = 0, int ackCount = 0,
                const int* acks = nullptr, int lossClass = 0, int base = 0) {
        return submitSized(config.width, config.height, frameNumber, timestamp, flags, userData, ackCount, acks,
                           lossClass, base);
    }
    // Submits one generated frame of the given size.
    bool submitSized(int width, int height, int frameNumber, uint32_t timestamp, uint32_t flags = 0,
                     uint64_t userData = 0, int ackCount = 0, const int* acks = nullptr, int lossClass = 0,
                     int base = 0) {
        RawPicture p = RawPicture::make(HW_FOURCC_I420, width, height, frameNumber & 0xFF);
        HwRawFrame f = p.frame(frameNumber, timestamp, flags, userData);
        return session->addRawFrame(&f, ackCount, acks, lossClass, base);
    }
};

}  // namespace h264test

// libavcodec pieces the stand-in runtime's real-codec encoder and decoder
// share.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace mfxsim {

// What one libavcodec codec instance owns: its context, a frame and a
// packet, freed together.
struct AvCodecState {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;

    AvCodecState() = default;
    AvCodecState(const AvCodecState&) = delete;
    AvCodecState& operator=(const AvCodecState&) = delete;
    ~AvCodecState() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
};

// libx264 / libx265 and the decoders report every opened instance at the
// informational level; keeps libavcodec to errors, once per process.
inline void quietLibav() {
    static const bool quiet = (av_log_set_level(AV_LOG_ERROR), true);
    (void)quiet;
}

}  // namespace mfxsim

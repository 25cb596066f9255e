/*
 * Turns NV12 pictures into H.264 or HEVC packets through libavcodec's libx264 and libx265
 * wrappers. Opening builds two contexts from one configuration: the first yields the parameter
 * sets from its extradata and is dropped, the second does the encoding. Each picture is copied
 * into one reused frame and sent, then the packets that are ready are collected, which may be none
 * or several. A flush sends the end of the stream; once the encoder reports it, further pictures
 * are refused.
 */
#include "mfx/mfx_sim_libav.h"

#include "mfx/mfx_sim_control.h"

#include "mfx/mfx_sim_av.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>
#include <string>

namespace mfxsim {

// Defined here so that the header needs no libav types; the methods below use its ctx, frame and
// packet.
struct RealEncoder::Impl : AvCodecState {};

namespace {

struct ContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextDeleter>;

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

// Makes and opens a context; `globalHeader` asks for the parameter sets in
// the extradata (used only to read them).
ContextPtr openContext(const RealEncoderConfig& c, bool globalHeader, std::string* error) {
    const char* name = c.hevc ? "libx265" : "libx264";
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) {
        *error = std::string("libavcodec has no ") + name;
        return nullptr;
    }
    ContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) {
        *error = "out of memory";
        return nullptr;
    }
    AVCodecContext* x = ctx.get();
    x->width = static_cast<int>(c.width);
    x->height = static_cast<int>(c.height);
    x->pix_fmt = AV_PIX_FMT_YUV420P;
    // The time base is the inverse of the frame rate, so a pts step of 1 is one picture:
    // 30000/1001 gives 1001/30000. Zero is raised to 1 to keep the fractions valid.
    x->time_base = AVRational{static_cast<int>(std::max<uint32_t>(1, c.fpsDen)),
                              static_cast<int>(std::max<uint32_t>(1, c.fpsNum))};
    x->framerate = AVRational{x->time_base.den, x->time_base.num};
    // An interval of 100000 pictures stands for "no further key picture": at 30 pictures a second
    // that is about 55 minutes.
    x->gop_size = c.gopSize ? static_cast<int>(c.gopSize) : 100000;
    x->max_b_frames = static_cast<int>(c.bFrames);
    x->thread_count = 1;
    // With this flag the encoder writes its parameter sets to extradata instead of into the key
    // packets.
    if (globalHeader) x->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (c.bitRate) {
        x->bit_rate = static_cast<int64_t>(c.bitRate);
    }
    // Private options take effect in avcodec_open2, so they must be set before it.
    av_opt_set(x->priv_data, "preset", "ultrafast", 0);
    if (c.bFrames == 0) av_opt_set(x->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(x->priv_data, "forced-idr", 1, 0);
    std::string params;
    if (c.hevc) {
        // Scene cuts are off so that key pictures follow gopSize and `forceKey` alone. With two B
        // pictures the string gains rc-lookahead=3 and bframes=2, because x265 wants a lookahead
        // longer than its run of B pictures.
        params = "log-level=error:frame-threads=1:pools=none:open-gop=0:scenecut=0";
        if (c.bFrames)
            params += ":b-adapt=0:b-pyramid=0:rc-lookahead=" + std::to_string(c.bFrames + 1) +
                      ":bframes=" + std::to_string(c.bFrames);
        if (!c.bitRate) params += ":qp=" + std::to_string(c.qp);
        av_opt_set(x->priv_data, "x265-params", params.c_str(), 0);
    } else {
        params = "scenecut=0:rc-lookahead=0:sync-lookahead=0:b-adapt=0:b-pyramid=none:open-gop=0";
        if (!c.bitRate) params += ":qp=" + std::to_string(c.qp);
        av_opt_set(x->priv_data, "x264-params", params.c_str(), 0);
    }
    int rc = avcodec_open2(x, codec, nullptr);
    if (rc < 0) {
        *error = std::string("cannot open ") + name + ": " + avError(rc);
        return nullptr;
    }
    return ctx;
}

// Hands the parameter sets of Annex B data to the right store, each with a
// four-byte start code.
void collectParameterSets(const uint8_t* data, size_t size, bool hevc, std::vector<uint8_t>* vps,
                          std::vector<uint8_t>* sps, std::vector<uint8_t>* pps) {
    forEachNal(data, size, [&](const uint8_t* nal, size_t n) {
        // HEVC keeps the type in bits 1 to 6 of the first byte (0x40 gives 32, a VPS), H.264 in
        // the low five bits (0x67 gives 7, an SPS).
        int type = hevc ? ((nal[0] >> 1) & 0x3F) : (nal[0] & 0x1F);
        std::vector<uint8_t>* target = nullptr;
        if (hevc)
            target = type == 32 ? vps : type == 33 ? sps : type == 34 ? pps : nullptr;
        else
            target = type == 7 ? sps : type == 8 ? pps : nullptr;
        // The first set of each kind wins; for H.264 the VPS stays empty.
        if (!target || !target->empty()) return;
        static const uint8_t sc[4] = {0, 0, 0, 1};
        target->insert(target->end(), sc, sc + 4);
        target->insert(target->end(), nal, nal + n);
    });
}

}  // namespace

RealEncoder::~RealEncoder() { delete m_impl; }

std::unique_ptr<RealEncoder> RealEncoder::open(const RealEncoderConfig& config, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    quietLibav();
    if (config.width == 0 || config.height == 0 || (config.width & 1) || (config.height & 1)) {
        *error = "picture size must be even and not zero";
        return nullptr;
    }
    ContextPtr probe = openContext(config, true, error);
    if (!probe) return nullptr;
    ContextPtr ctx = openContext(config, false, error);
    if (!ctx) return nullptr;

    std::unique_ptr<RealEncoder> enc(new RealEncoder());
    enc->m_hevc = config.hevc;
    if (probe->extradata && probe->extradata_size > 0)
        collectParameterSets(probe->extradata, static_cast<size_t>(probe->extradata_size), config.hevc,
                             &enc->m_vps, &enc->m_sps, &enc->m_pps);
    probe.reset();

    enc->m_impl = new Impl();
    enc->m_impl->frame = av_frame_alloc();
    enc->m_impl->packet = av_packet_alloc();
    if (!enc->m_impl->frame || !enc->m_impl->packet) {
        *error = "out of memory";
        return nullptr;
    }
    AVFrame* f = enc->m_impl->frame;
    f->format = AV_PIX_FMT_YUV420P;
    f->width = ctx->width;
    f->height = ctx->height;
    if (av_frame_get_buffer(f, 32) < 0) {
        *error = "out of memory";
        return nullptr;
    }
    // The context changes owner last; on the earlier returns ContextPtr still frees it.
    enc->m_impl->ctx = ctx.release();
    return enc;
}

// Loops until libavcodec wants more input (EAGAIN) or reports the end of a drain, which sets
// m_finished.
bool RealEncoder::receive(std::vector<RealPacket>* out) {
    for (;;) {
        int rc = avcodec_receive_packet(m_impl->ctx, m_impl->packet);
        if (rc == AVERROR(EAGAIN)) return true;
        if (rc == AVERROR_EOF) {
            m_finished = true;
            return true;
        }
        if (rc < 0) return false;
        RealPacket p;
        AVPacket* pk = m_impl->packet;
        p.data.assign(pk->data, pk->data + pk->size);
        p.pts = pk->pts;
        p.key = (pk->flags & AV_PKT_FLAG_KEY) != 0;
        size_t sideSize = 0;
        const uint8_t* stats = av_packet_get_side_data(pk, AV_PKT_DATA_QUALITY_STATS, &sideSize);
        int pictType = AV_PICTURE_TYPE_NONE;
        if (stats && sideSize >= 5) {
            uint32_t quality = static_cast<uint32_t>(stats[0]) | (static_cast<uint32_t>(stats[1]) << 8) |
                               (static_cast<uint32_t>(stats[2]) << 16) | (static_cast<uint32_t>(stats[3]) << 24);
            // The quality is in lambda units, rounded to the nearest QP: 3068 with a factor of 118
            // gives (3068 + 59) / 118 = 26.
            p.qp = static_cast<int>((quality + FF_QP2LAMBDA / 2) / FF_QP2LAMBDA);
            pictType = stats[4];
        }
        if (p.key || pictType == AV_PICTURE_TYPE_I) {
            p.type = 'I';
        } else if (pictType == AV_PICTURE_TYPE_B) {
            p.type = 'B';
            // Holds because b-pyramid is off in both parameter strings, so no picture refers to a
            // B picture.
            p.reference = false;
        } else {
            p.type = 'P';
        }
        av_packet_unref(pk);
        out->push_back(std::move(p));
    }
}

bool RealEncoder::encode(const uint8_t* y, size_t yPitch, const uint8_t* uv, size_t uvPitch, int64_t pts,
                         bool forceKey, std::vector<RealPacket>* out) {
    if (m_finished) return false;
    AVFrame* f = m_impl->frame;
    // The encoder may still refer to the buffers of an earlier picture; this gives the frame new
    // ones in that case, so the copy below cannot change a queued picture.
    if (av_frame_make_writable(f) < 0) return false;
    const int w = f->width, h = f->height;
    for (int r = 0; r < h; ++r) std::memcpy(f->data[0] + r * f->linesize[0], y + r * yPitch, w);
    for (int r = 0; r < h / 2; ++r) {
        const uint8_t* src = uv + r * uvPitch;
        uint8_t* u = f->data[1] + r * f->linesize[1];
        uint8_t* v = f->data[2] + r * f->linesize[2];
        for (int k = 0; k < w / 2; ++k) {
            // Splits interleaved chroma: for a width of 4, bytes 0 and 2 go to U, 1 and 3 to V.
            u[k] = src[2 * k];
            v[k] = src[2 * k + 1];
        }
    }
    f->pts = pts;
    // Set for each picture, as the reused frame would otherwise keep the type forced last time.
    f->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(m_impl->ctx, f) < 0) return false;
    return receive(out);
}

bool RealEncoder::flush(std::vector<RealPacket>* out) {
    if (m_finished) return true;
    // A null frame starts the drain.
    if (avcodec_send_frame(m_impl->ctx, nullptr) < 0) return false;
    return receive(out);
}

}  // namespace mfxsim

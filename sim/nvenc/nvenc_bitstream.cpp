// Synthetic access units, re-framing and the libavcodec encoder of the NVENC
// stand-in.

#include "nvenc/nvenc_bitstream.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#if !defined(HWSIM_NVENC_WITHOUT_LIBAV)
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}
#endif

namespace nvsim {

// FNV-1a over the picture's visible bytes, luma rows first and then the interleaved chroma rows.
// Rows are width bytes long, so padding up to the pitch has no influence and equal pictures in
// buffers of different pitch give the same value. A null plane is skipped; with both null the
// result is the start value.
uint32_t pictureChecksum(const uint8_t* luma, uint32_t lumaPitch, const uint8_t* chroma, uint32_t chromaPitch,
                         uint32_t width, uint32_t height) {
    uint32_t h = 2166136261u;
    auto mix = [&h](const uint8_t* row, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            h ^= row[i];
            h *= 16777619u;
        }
    };
    // The row number is widened to size_t before the multiplication, so the offset of a late row
    // in a large plane does not wrap at 32 bits.
    if (luma)
        for (uint32_t y = 0; y < height; ++y) mix(luma + static_cast<size_t>(y) * lumaPitch, width);
    if (chroma)
        for (uint32_t y = 0; y < height / 2; ++y) mix(chroma + static_cast<size_t>(y) * chromaPitch, width);
    return h;
}

namespace {

// Puts a start code in front of the unit: 00 00 01 when threeByte is set, 00 00 00 01 otherwise.
// The unit is copied as it is, so its bytes must not contain a start code themselves.
void appendUnit(std::vector<uint8_t>& out, bool threeByte, const std::vector<uint8_t>& unit) {
    if (!threeByte) out.push_back(0);
    out.push_back(0);
    out.push_back(0);
    out.push_back(1);
    out.insert(out.end(), unit.begin(), unit.end());
}

// Header bytes, ASCII text, padded with fill to size bytes (when larger).
std::vector<uint8_t> unit(std::initializer_list<uint8_t> header, const std::string& text, int size, char fill) {
    // The parentheses matter: they copy the header list into the vector. The size counts the
    // header too, and a text that is already longer is kept whole. Header 0x67 with "SPS w=640
    // h=480" makes 16 bytes, so a size of 24 adds 8 fill bytes.
    std::vector<uint8_t> u(header);
    u.insert(u.end(), text.begin(), text.end());
    while (size > 0 && u.size() < static_cast<size_t>(size)) u.push_back(static_cast<uint8_t>(fill));
    return u;
}

std::vector<uint8_t> seiUnit(Codec codec) {
    std::vector<uint8_t> u;
    // An H.264 unit has a one-byte header whose low five bits are the type (6 is SEI). HEVC has
    // two bytes with the type in bits 1 to 6 of the first: 0x4E >> 1 is 39, the prefix SEI.
    if (codec == Codec::H264) {
        u = {0x06};
    } else {
        u = {0x4E, 0x01};
    }
    // user_data_unregistered (type 5), 24 bytes: a 16-byte UUID and 8 bytes of text.
    u.push_back(5);
    // The payload size has to equal what follows before the closing 0x80: 16 bytes from the loop
    // and 8 of text.
    u.push_back(24);
    // Gives 0x11, 0x22 up to 0xFF and then 0x11 again. No byte is zero, so the payload cannot be
    // taken for a start code.
    for (int i = 0; i < 16; ++i) u.push_back(static_cast<uint8_t>(0x11 * (i % 15 + 1)));
    const char* text = "hwsimsei";
    u.insert(u.end(), text, text + 8);
    u.push_back(0x80);
    return u;
}

}  // namespace

// Builds one picture as a byte stream: optional delimiter and SEI, parameter sets for an IDR, an
// optional empty unit, and the slice last. The slice text carries the frame index, timestamp and
// checksum, so a reader of the stream can tell which picture it came from.
std::vector<uint8_t> syntheticAccessUnit(Codec codec, const PictureInfo& p, const HwSimNvencSyntheticOptions& o) {
    std::vector<uint8_t> out;
    const bool three = o.threeByteStartCodes != 0;
    const bool idr = p.pictureType == NV_ENC_PIC_TYPE_IDR;
    char text[96];

    if (o.audPrefix) {
        if (codec == Codec::H264)
            appendUnit(out, three, {0x09, 0xF0});
        else
            appendUnit(out, three, {0x46, 0x01, 0x50});
    }
    if (o.seiPrefix) appendUnit(out, three, seiUnit(codec));
    // Parameter sets go in front of IDR pictures alone; they carry the picture size as text. A
    // size option of zero or less selects the built-in length.
    if (idr) {
        std::snprintf(text, sizeof(text), "PS w=%u h=%u", p.width, p.height);
        if (codec == Codec::H264) {
            appendUnit(out, three, unit({0x67}, std::string("S") + text, o.spsBytes > 0 ? o.spsBytes : 24, 's'));
            appendUnit(out, three, unit({0x68}, "PPS", o.ppsBytes > 0 ? o.ppsBytes : 12, 'p'));
        } else {
            // The HEVC types are again the first byte shifted right by one: 0x40 is 32 (VPS), 0x42
            // is 33 (SPS) and 0x44 is 34 (PPS).
            appendUnit(out, three, unit({0x40, 0x01}, std::string("V") + text, o.vpsBytes > 0 ? o.vpsBytes : 24, 'v'));
            appendUnit(out, three, unit({0x42, 0x01}, std::string("S") + text, o.spsBytes > 0 ? o.spsBytes : 24, 's'));
            appendUnit(out, three, unit({0x44, 0x01}, "PPS", o.ppsBytes > 0 ? o.ppsBytes : 12, 'p'));
        }
    }
    // A start code with no unit behind it: the slice's own start code follows directly, so a
    // parser meets a unit of length zero.
    if (o.emptyUnit) {
        if (!three) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
    }
    std::snprintf(text, sizeof(text), "f=%u t=%llu c=%08x", p.frameIdx, static_cast<unsigned long long>(p.timestamp),
                  p.checksum);
    std::vector<uint8_t> slice;
    if (codec == Codec::H264) {
        // 0x65 is type 5 (IDR); the others are type 1 and differ in the reference bits: 0x01 has
        // none, as a B picture is not referenced, 0x41 has 2 and a long-term picture's 0x61 has 3.
        uint8_t header = idr ? 0x65 : p.pictureType == NV_ENC_PIC_TYPE_B ? 0x01 : p.longTermMark ? 0x61 : 0x41;
        slice = unit({header}, text, o.sliceBytes, 'x');
    } else {
        uint8_t header = idr ? 0x26 : p.pictureType == NV_ENC_PIC_TYPE_B ? 0x00 : 0x02;
        slice = unit({header, 0x01}, text, o.sliceBytes, 'x');
    }
    appendUnit(out, three, slice);
    return out;
}

std::vector<uint8_t> reframe(Codec codec, const uint8_t* data, size_t size, bool* idr) {
    std::vector<uint8_t> out;
    if (idr) *idr = false;
    // Positions of the units (after each 00 00 01).
    std::vector<size_t> starts;
    // Written as i + 3 <= size because size - 3 would wrap for inputs shorter than three bytes.
    for (size_t i = 0; i + 3 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    for (size_t k = 0; k < starts.size(); ++k) {
        // For 00 00 01 67 AA 00 00 00 01 06 the starts are 3 and 9. The first unit's end is 9 - 3
        // = 6 and drops to 5 because byte 5 is zero, which leaves 67 AA.
        size_t begin = starts[k];
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : size;
        while (end > begin && data[end - 1] == 0) --end;  // the next start code's zero, trailing zeros
        if (end <= begin) continue;
        int type = codec == Codec::H264 ? (data[begin] & 0x1F) : ((data[begin] >> 1) & 0x3F);
        bool sei = codec == Codec::H264 ? type == 6 : (type == 39 || type == 40);
        if (sei) continue;
        // HEVC has two IDR slice types, 19 and 20; H.264 has type 5. The flag is only ever raised
        // here, so one IDR slice among several units is enough.
        if (idr && (codec == Codec::H264 ? type == 5 : (type == 19 || type == 20))) *idr = true;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), data + begin, data + end);
    }
    return out;
}

#if defined(HWSIM_NVENC_WITHOUT_LIBAV)

// A build without libavcodec (the Windows one) has no real encoder: real mode
// answers that the encoder is unavailable.
std::unique_ptr<RealEncoder> RealEncoder::open(Codec, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int) {
    return nullptr;
}

#else

namespace {

struct CodecContextDeleter {
    // The libav free functions take the address of a pointer and null it; here that is the
    // by-value parameter, not the smart pointer's own copy.
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Encoders of different sessions run side by side, but libx264 and libx265
// set up process-wide tables when an encoder opens: opening and closing are
// serialised (never per frame).
std::mutex& openCloseMutex() {
    static std::mutex m;
    return m;
}

class AvEncoder : public RealEncoder {
public:
    ~AvEncoder() override {
        // The context is closed in the body because members are destroyed after it, when this lock
        // has already been released.
        std::lock_guard<std::mutex> lock(openCloseMutex());
        m_ctx.reset();
    }

    // Must run with openCloseMutex held, as RealEncoder::open does; it does not lock by itself.
    // After false the object is only fit for destruction.
    bool init(Codec codec, uint32_t width, uint32_t height, uint32_t fps, uint32_t gop, uint32_t bitrate,
              int constQp) {
        m_codec = codec;
        const AVCodec* enc = avcodec_find_encoder_by_name(codec == Codec::H264 ? "libx264" : "libx265");
        if (!enc) return false;
        m_ctx.reset(avcodec_alloc_context3(enc));
        m_frame.reset(av_frame_alloc());
        m_packet.reset(av_packet_alloc());
        if (!m_ctx || !m_frame || !m_packet) return false;
        m_ctx->width = static_cast<int>(width);
        m_ctx->height = static_cast<int>(height);
        m_ctx->pix_fmt = AV_PIX_FMT_YUV420P;
        m_ctx->time_base = AVRational{1, static_cast<int>(fps ? fps : 30)};
        m_ctx->framerate = AVRational{static_cast<int>(fps ? fps : 30), 1};
        m_ctx->gop_size = gop == 0 || gop > 100000 ? 100000 : static_cast<int>(gop);
        // Without B-frames the packets come out in submission order, which codeBatch relies on
        // when it pairs real content with buffers.
        m_ctx->max_b_frames = 0;
        m_ctx->thread_count = 1;
        // A bitrate applies only when no constant QP was asked for; a negative constQp means none.
        if (constQp < 0 && bitrate > 0) {
            m_ctx->bit_rate = bitrate;
            m_ctx->rc_max_rate = bitrate;
            m_ctx->rc_buffer_size = static_cast<int>(bitrate);
        }
        av_opt_set(m_ctx->priv_data, "preset", "ultrafast", 0);
        av_opt_set(m_ctx->priv_data, "tune", "zerolatency", 0);
        av_opt_set_int(m_ctx->priv_data, "forced-idr", 1, 0);
        std::string params = codec == Codec::H264 ? "repeat-headers=1:aud=0:annexb=1"
                                                  : "repeat-headers=1:aud=0:info=0:open-gop=0:pools=none:"
                                                    "frame-threads=1:log-level=error";
        if (constQp >= 0) params += (codec == Codec::H264 ? ":qp=" : ":qp=") + std::to_string(constQp);
        av_opt_set(m_ctx->priv_data, codec == Codec::H264 ? "x264-params" : "x265-params", params.c_str(), 0);
        if (avcodec_open2(m_ctx.get(), enc, nullptr) < 0) return false;
        m_frame->format = AV_PIX_FMT_YUV420P;
        m_frame->width = m_ctx->width;
        m_frame->height = m_ctx->height;
        return av_frame_get_buffer(m_frame.get(), 0) >= 0;
    }

    bool encode(const uint8_t* luma, uint32_t lumaPitch, const uint8_t* chroma, uint32_t chromaPitch, bool forceIdr,
                int64_t pts, std::vector<uint8_t>* out, bool* idr) override {
        out->clear();
        *idr = false;
        // The encoder may still refer to the buffers of the previous picture; this gives the frame
        // buffers of its own before they are overwritten.
        if (av_frame_make_writable(m_frame.get()) < 0) return false;
        const int w = m_ctx->width, h = m_ctx->height;
        for (int y = 0; y < h; ++y)
            std::memcpy(m_frame->data[0] + static_cast<size_t>(y) * m_frame->linesize[0],
                        luma + static_cast<size_t>(y) * lumaPitch, static_cast<size_t>(w));
        // Chroma sizes are rounded up: a 33x17 picture has 9 chroma rows of 17 U/V pairs. Each
        // pair is split into the separate U and V planes of YUV420P.
        for (int y = 0; y < (h + 1) / 2; ++y) {
            const uint8_t* uv = chroma + static_cast<size_t>(y) * chromaPitch;
            uint8_t* u = m_frame->data[1] + static_cast<size_t>(y) * m_frame->linesize[1];
            uint8_t* v = m_frame->data[2] + static_cast<size_t>(y) * m_frame->linesize[2];
            for (int x = 0; x < (w + 1) / 2; ++x) {
                u[x] = uv[2 * x];
                v[x] = uv[2 * x + 1];
            }
        }
        m_frame->pts = pts;
        m_frame->pict_type = forceIdr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(m_ctx.get(), m_frame.get()) < 0) return false;
        for (;;) {
            int r = avcodec_receive_packet(m_ctx.get(), m_packet.get());
            // EAGAIN means that the encoder wants another picture first. It ends the loop
            // normally, so out may stay empty although the call succeeds.
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
            if (r < 0) return false;
            bool unitIdr = false;
            std::vector<uint8_t> au = reframe(m_codec, m_packet->data, static_cast<size_t>(m_packet->size), &unitIdr);
            *idr = *idr || unitIdr;
            out->insert(out->end(), au.begin(), au.end());
            av_packet_unref(m_packet.get());
        }
        return true;
    }

private:
    Codec m_codec = Codec::H264;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> m_ctx;
    std::unique_ptr<AVFrame, FrameDeleter> m_frame;
    std::unique_ptr<AVPacket, PacketDeleter> m_packet;
};

}  // namespace

std::unique_ptr<RealEncoder> RealEncoder::open(Codec codec, uint32_t width, uint32_t height, uint32_t fps,
                                               uint32_t gop, uint32_t bitrate, int constQp) {
    std::unique_ptr<AvEncoder> e(new AvEncoder);
    bool opened = false;
    {
        std::lock_guard<std::mutex> lock(openCloseMutex());
        av_log_set_level(AV_LOG_ERROR);   // the encoders' banners would fill every test log
        opened = e->init(codec, width, height, fps, gop, bitrate, constQp);
    }
    if (!opened) return nullptr;   // closed outside the lock (the destructor takes it)
    return e;
}

#endif

}  // namespace nvsim

/*
 * Decodes H.264 or HEVC access units through libavcodec and hands out copies of the pictures as
 * packed NV12 or P010. Each access unit is sent as one packet, then the finished frames are
 * collected, so a call may yield no picture or several. Draining ends the stream, collects the
 * rest and makes the context usable again. Probing runs a temporary decoder and reads sizes and
 * sample format from its context.
 */
#include "mfx/mfx_sim_libav_decoder.h"

#include "mfx/mfx_sim_av.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>

namespace mfxsim {

struct RealDecoder::Impl : AvCodecState {};

namespace {

// Answers false for any format but 8-bit and 10-bit 4:2:0; receive() then leaves the picture out.
bool copyOut(const AVFrame* f, RealPicture* p) {
    const bool ten = f->format == AV_PIX_FMT_YUV420P10LE;
    if (!ten && f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) return false;
    p->width = static_cast<uint32_t>(f->width);
    p->height = static_cast<uint32_t>(f->height);
    p->tenBit = ten;
    // Chroma sizes round up, so a width of 5 has 3 chroma columns and a UV row of 6 samples.
    const size_t bps = ten ? 2 : 1, w = p->width, h = p->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    p->y.assign(w * h * bps, 0);
    p->uv.assign(cw * 2 * ch * bps, 0);
    for (size_t r = 0; r < h; ++r) {
        const uint8_t* src = f->data[0] + r * f->linesize[0];
        uint8_t* dst = &p->y[r * w * bps];
        if (!ten) {
            std::memcpy(dst, src, w);
        } else {
            for (size_t c = 0; c < w; ++c) {
                uint16_t v;
                std::memcpy(&v, src + 2 * c, 2);
                // P010 keeps the ten bits at the top of the word: 1023 becomes 65472.
                v = static_cast<uint16_t>(v << 6);
                std::memcpy(dst + 2 * c, &v, 2);
            }
        }
    }
    for (size_t r = 0; r < ch; ++r) {
        const uint8_t* u = f->data[1] + r * f->linesize[1];
        const uint8_t* v = f->data[2] + r * f->linesize[2];
        uint8_t* dst = &p->uv[r * cw * 2 * bps];
        for (size_t c = 0; c < cw; ++c) {
            if (!ten) {
                dst[2 * c] = u[c];
                dst[2 * c + 1] = v[c];
            } else {
                uint16_t a, b;
                std::memcpy(&a, u + 2 * c, 2);
                std::memcpy(&b, v + 2 * c, 2);
                a = static_cast<uint16_t>(a << 6);
                b = static_cast<uint16_t>(b << 6);
                std::memcpy(dst + 4 * c, &a, 2);
                std::memcpy(dst + 4 * c + 2, &b, 2);
            }
        }
    }
    return true;
}

}  // namespace

RealDecoder::~RealDecoder() { delete m_impl; }

std::unique_ptr<RealDecoder> RealDecoder::open(bool hevc) {
    quietLibav();
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) return nullptr;
    std::unique_ptr<RealDecoder> d(new RealDecoder());
    d->m_impl = new Impl();
    d->m_impl->ctx = avcodec_alloc_context3(codec);
    d->m_impl->packet = av_packet_alloc();
    d->m_impl->frame = av_frame_alloc();
    // On this and the next failure, d's destructor deletes m_impl.
    if (!d->m_impl->ctx || !d->m_impl->packet || !d->m_impl->frame) return nullptr;
    d->m_impl->ctx->thread_count = 1;
    if (avcodec_open2(d->m_impl->ctx, codec, nullptr) < 0) return nullptr;
    return d;
}

bool RealDecoder::decode(const uint8_t* data, size_t size, int64_t sequence, std::vector<RealPicture>* out) {
    AVPacket* pkt = m_impl->packet;
    // av_new_packet adds the zeroed padding that libavcodec's readers need behind the data, which
    // the caller's buffer need not have.
    if (av_new_packet(pkt, static_cast<int>(size)) < 0) return false;
    std::memcpy(pkt->data, data, size);
    pkt->pts = sequence;
    int rc = avcodec_send_packet(m_impl->ctx, pkt);
    av_packet_unref(pkt);
    if (rc < 0) return false;
    receive(out);
    return true;
}

void RealDecoder::receive(std::vector<RealPicture>* out) {
    while (avcodec_receive_frame(m_impl->ctx, m_impl->frame) == 0) {
        RealPicture p;
        // The sequence number travels as the pts, so it stays with its picture when the decoder
        // reorders.
        p.sequence = m_impl->frame->pts;
        bool ok = copyOut(m_impl->frame, &p);
        av_frame_unref(m_impl->frame);
        if (ok) out->push_back(std::move(p));
    }
}

void RealDecoder::drain(std::vector<RealPicture>* out) {
    if (avcodec_send_packet(m_impl->ctx, nullptr) == 0) receive(out);
    // After a null packet the context accepts no more data until its buffers are flushed.
    avcodec_flush_buffers(m_impl->ctx);
}

void RealDecoder::flush() { avcodec_flush_buffers(m_impl->ctx); }

bool RealDecoder::probe(bool hevc, const uint8_t* data, size_t size, StreamFormat* out) {
    std::unique_ptr<RealDecoder> d = open(hevc);
    if (!d) return false;
    std::vector<RealPicture> pics;
    // The result and the pictures are not used; what counts is what the decoder has written into
    // its context.
    d->decode(data, size, 0, &pics);
    AVCodecContext* c = d->m_impl->ctx;
    if (c->width <= 0 || c->height <= 0) {
        // Some decoders report the size only with the first picture out.
        avcodec_send_packet(c, nullptr);
        while (avcodec_receive_frame(c, d->m_impl->frame) == 0) av_frame_unref(d->m_impl->frame);
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(c->pix_fmt);
    if (c->width <= 0 || c->height <= 0 || !desc) return false;
    StreamFormat p;
    p.width = static_cast<uint32_t>(c->width);
    p.height = static_cast<uint32_t>(c->height);
    // Keeps the coded size from falling below the visible one.
    p.codedWidth = static_cast<uint32_t>(std::max(c->coded_width, c->width));
    p.codedHeight = static_cast<uint32_t>(std::max(c->coded_height, c->height));
    p.bitDepth = static_cast<uint32_t>(desc->comp[0].depth);
    // Worked from the chroma shifts: 1 and 1 give 4:2:0 (1), 1 and 0 give 4:2:2 (2), no horizontal
    // shift gives 4:4:4 (3).
    if (desc->nb_components < 3) p.chromaFormat = 0;
    else if (desc->log2_chroma_w == 1) p.chromaFormat = desc->log2_chroma_h == 1 ? 1 : 2;
    else p.chromaFormat = 3;
    *out = p;
    return true;
}

}  // namespace mfxsim

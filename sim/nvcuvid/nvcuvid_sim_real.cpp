// The real-mode parser: H.264 and HEVC elementary streams split into access
// units and decoded with libavcodec behind the parser callbacks.
//
// Each complete access unit is handed to libavcodec first (synchronously, one
// thread) so that its sequence is known; then the sequence callback runs when
// the unit carries a sequence parameter set or the format changed, then the
// decode callback for the unit, then the display callback for every picture
// libavcodec gives back, in its output (display) order. A picture is matched
// to its unit through the packet pts, which holds the unit's decode ordinal.
#include "nvcuvid/nvcuvid_sim_internal.h"

#if defined(HWSIM_NVCUVID_WITHOUT_LIBAV)

namespace nvsim {

// A build without libavcodec (the Windows one) has no real mode: no codec can
// be decoded, so creating a parser in that mode answers not supported.
std::unique_ptr<SimParser> createRealParser(const CUVIDPARSERPARAMS&) { return nullptr; }

}  // namespace nvsim

#else

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "common/sim_sps.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace nvsim {

namespace {

struct NalInfo {
    size_t start;     // first byte of the start code (its leading zero for 4-byte codes)
    size_t header;    // first byte of the NAL header
};

// Left and top cropping of a sequence parameter set, in luma samples.
struct Crop {
    unsigned left = 0;
    unsigned top = 0;
};

// The cropping of an SPS (the NAL unit from its header on); none when it
// cannot be read.
Crop spsCrop(bool hevc, const std::vector<unsigned char>& sps) {
    hwsim::SpsInfo info;
    const bool read = hevc ? hwsim::readHevcSps(sps.data(), sps.size(), &info)
                           : hwsim::readH264Sps(sps.data(), sps.size(), &info);
    Crop crop;
    if (read) {
        crop.left = info.cropLeft;
        crop.top = info.cropTop;
    }
    return crop;
}

class RealParser : public SimParser {
public:
    RealParser(const CUVIDPARSERPARAMS& params, AVCodecContext* ctx)
        : SimParser(params), m_hevc(params.CodecType == cudaVideoCodec_HEVC), m_ctx(ctx) {
        m_packet = av_packet_alloc();
        m_frame = av_frame_alloc();
        std::memset(&m_format, 0, sizeof m_format);
    }
    ~RealParser() override {
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
        avcodec_free_context(&m_ctx);
    }
    bool ok() const { return m_packet && m_frame; }

    CUresult parse(const CUVIDSOURCEDATAPACKET& packet) override {
        if (packet.payload_size && packet.payload) {
            m_marks.push_back(Mark{m_buffer.size(), (packet.flags & CUVID_PKT_TIMESTAMP) ? packet.timestamp : 0});
            m_buffer.insert(m_buffer.end(), packet.payload, packet.payload + packet.payload_size);
        }
        const bool endOfStream = (packet.flags & CUVID_PKT_ENDOFSTREAM) != 0;
        const bool flush = endOfStream || (packet.flags & CUVID_PKT_ENDOFPICTURE) != 0;
        bool ok = true;
        size_t consumed = 0;
        for (size_t end : unitEnds(flush)) {
            if (ok) ok = decodeUnit(consumed, end);
            consumed = end;
        }
        consume(consumed);
        if (endOfStream) {
            if (ok) ok = drain();
            avcodec_flush_buffers(m_ctx);
            m_pending.clear();
            releaseAllSurfaces();
            m_buffer.clear();
            m_marks.clear();
        }
        return ok ? CUDA_SUCCESS : CUDA_ERROR_UNKNOWN;
    }

private:
    struct Mark {
        size_t offset;
        CUvideotimestamp timestamp;
    };
    struct Pending {
        int surface;
        CUvideotimestamp timestamp;
        ContentPtr content;
    };

    // ---- access units

    bool isVcl(unsigned type) const { return m_hevc ? type <= 31 : (type >= 1 && type <= 5); }
    bool beginsUnit(unsigned type) const {
        if (m_hevc) return (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
        return type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18);
    }
    unsigned nalType(size_t header) const {
        return m_hevc ? (m_buffer[header] >> 1) & 0x3F : m_buffer[header] & 0x1F;
    }
    size_t headerBytes() const { return m_hevc ? 2 : 1; }

    std::vector<NalInfo> nals() const {
        std::vector<NalInfo> out;
        const size_t n = m_buffer.size();
        for (size_t i = 0; i + 2 < n; ++i) {
            if (m_buffer[i] == 0 && m_buffer[i + 1] == 0 && m_buffer[i + 2] == 1) {
                const size_t start = (i > 0 && m_buffer[i - 1] == 0) ? i - 1 : i;
                out.push_back(NalInfo{start, i + 3});
                i += 2;
            }
        }
        return out;
    }

    // Ends of the complete access units in the buffer; with flush the rest of
    // the buffer is one more.
    std::vector<size_t> unitEnds(bool flush) const {
        std::vector<size_t> ends;
        bool seenVcl = false;
        for (const NalInfo& nal : nals()) {
            // Header plus the byte that tells a picture's first slice.
            if (nal.header + headerBytes() >= m_buffer.size()) break;
            const unsigned type = nalType(nal.header);
            const bool vcl = isVcl(type);
            const bool firstSlice = vcl && (m_buffer[nal.header + headerBytes()] & 0x80) != 0;
            if ((beginsUnit(type) || firstSlice) && seenVcl) {
                if (nal.start > (ends.empty() ? 0 : ends.back())) ends.push_back(nal.start);
                seenVcl = false;
            }
            if (vcl) seenVcl = true;
        }
        const size_t last = ends.empty() ? 0 : ends.back();
        if (flush && m_buffer.size() > last) ends.push_back(m_buffer.size());
        return ends;
    }

    CUvideotimestamp timestampAt(size_t offset) const {
        CUvideotimestamp ts = 0;
        for (const Mark& m : m_marks) {
            if (m.offset <= offset) ts = m.timestamp;
        }
        return ts;
    }

    void consume(size_t bytes) {
        if (!bytes) return;
        std::vector<Mark> marks;
        marks.push_back(Mark{0, timestampAt(bytes)});
        for (const Mark& m : m_marks) {
            if (m.offset > bytes) marks.push_back(Mark{m.offset - bytes, m.timestamp});
        }
        m_marks.swap(marks);
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(bytes));
    }

    // ---- decoding

    bool formatFromContext(CUVIDEOFORMAT* f) const {
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(m_ctx->pix_fmt);
        if (!desc || m_ctx->width <= 0 || m_ctx->height <= 0) return false;
        std::memset(f, 0, sizeof *f);
        f->codec = m_hevc ? cudaVideoCodec_HEVC : cudaVideoCodec_H264;
        f->frame_rate.numerator = m_ctx->framerate.num > 0 ? static_cast<unsigned>(m_ctx->framerate.num) : 0;
        f->frame_rate.denominator = m_ctx->framerate.den > 0 ? static_cast<unsigned>(m_ctx->framerate.den) : 0;
        f->progressive_sequence = 1;
        const int depth = desc->comp[0].depth;
        f->bit_depth_luma_minus8 = static_cast<unsigned char>(depth - 8);
        f->bit_depth_chroma_minus8 = static_cast<unsigned char>(desc->nb_components > 1 ? desc->comp[1].depth - 8 : 0);
        const int refs = m_ctx->refs > 0 ? m_ctx->refs : 1;
        f->min_num_decode_surfaces = static_cast<unsigned char>(std::min(255, refs + m_ctx->has_b_frames + 1));
        f->coded_width = static_cast<unsigned>(std::max(m_ctx->coded_width, m_ctx->width));
        f->coded_height = static_cast<unsigned>(std::max(m_ctx->coded_height, m_ctx->height));
        // libavcodec's width and height are the visible picture; its
        // offsets come from the sequence parameter set.
        const unsigned left = m_crop.left + static_cast<unsigned>(m_ctx->width) <= f->coded_width ? m_crop.left : 0;
        const unsigned top = m_crop.top + static_cast<unsigned>(m_ctx->height) <= f->coded_height ? m_crop.top : 0;
        f->display_area.left = static_cast<int>(left);
        f->display_area.top = static_cast<int>(top);
        f->display_area.right = static_cast<int>(left) + m_ctx->width;
        f->display_area.bottom = static_cast<int>(top) + m_ctx->height;
        if (desc->nb_components < 3) {
            f->chroma_format = cudaVideoChromaFormat_Monochrome;
        } else if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 1) {
            f->chroma_format = cudaVideoChromaFormat_420;
        } else if (desc->log2_chroma_w == 1) {
            f->chroma_format = cudaVideoChromaFormat_422;
        } else {
            f->chroma_format = cudaVideoChromaFormat_444;
        }
        f->bitrate = m_ctx->bit_rate > 0 ? static_cast<unsigned>(m_ctx->bit_rate) : 0;
        const AVRational sar = m_ctx->sample_aspect_ratio.num > 0 ? m_ctx->sample_aspect_ratio : AVRational{1, 1};
        f->display_aspect_ratio.x = m_ctx->width * sar.num;
        f->display_aspect_ratio.y = m_ctx->height * sar.den;
        f->video_signal_description.video_full_range_flag = m_ctx->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
        f->video_signal_description.video_format = 5;
        f->video_signal_description.color_primaries = static_cast<unsigned char>(m_ctx->color_primaries);
        f->video_signal_description.transfer_characteristics = static_cast<unsigned char>(m_ctx->color_trc);
        f->video_signal_description.matrix_coefficients = static_cast<unsigned char>(m_ctx->colorspace);
        return true;
    }

    // Takes every frame libavcodec has ready.
    std::vector<AVFrame*> receiveFrames() {
        std::vector<AVFrame*> out;
        while (avcodec_receive_frame(m_ctx, m_frame) == 0) {
            AVFrame* f = av_frame_alloc();
            av_frame_move_ref(f, m_frame);
            out.push_back(f);
        }
        return out;
    }

    static int64_t ordinalOf(const AVFrame* f) { return f->pts != AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp; }

    void fillContent(Content& c, const AVFrame* f) const {
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
        if (!desc || f->width <= 0 || f->height <= 0) return;
        const bool wide = desc->comp[0].depth > 8;
        for (int plane = 0; plane < 3; ++plane) {
            const unsigned w = plane == 0 ? c.width : c.chromaWidth;
            const unsigned h = plane == 0 ? c.height : c.chromaHeight;
            if (!w || !h || plane >= desc->nb_components || !f->data[plane]) continue;
            const int fw = plane == 0 ? f->width : AV_CEIL_RSHIFT(f->width, desc->log2_chroma_w);
            const int fh = plane == 0 ? f->height : AV_CEIL_RSHIFT(f->height, desc->log2_chroma_h);
            for (unsigned y = 0; y < h; ++y) {
                const int sy = std::min(static_cast<int>(y), fh - 1);
                const uint8_t* row = f->data[plane] + static_cast<ptrdiff_t>(sy) * f->linesize[plane];
                for (unsigned x = 0; x < w; ++x) {
                    const int sx = std::min(static_cast<int>(x), fw - 1);
                    const unsigned v = wide ? (row[2 * sx] | (row[2 * sx + 1] << 8)) : row[sx];
                    c.planes[plane][static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(v);
                }
            }
        }
        c.ready = true;
    }

    // Displays one frame libavcodec gave back (dropped units are skipped).
    bool emit(AVFrame* f) {
        auto it = m_pending.find(ordinalOf(f));
        if (it == m_pending.end()) return true;
        Pending p = it->second;
        m_pending.erase(it);
        fillContent(*p.content, f);
        return display(p.surface, p.timestamp, f->interlaced_frame ? 0 : 1, f->top_field_first, f->repeat_pict);
    }

    // Emits frames in order; after a failure the rest are dropped.
    bool emitAll(std::vector<AVFrame*>& frames, size_t from, bool ok) {
        for (size_t i = from; i < frames.size(); ++i) {
            if (ok) {
                ok = emit(frames[i]);
            } else {
                auto it = m_pending.find(ordinalOf(frames[i]));
                if (it != m_pending.end()) {
                    releaseSurface(it->second.surface);
                    m_pending.erase(it);
                }
            }
            av_frame_free(&frames[i]);
        }
        frames.clear();
        return ok;
    }

    bool decodeUnit(size_t begin, size_t end) {
        const unsigned char* data = m_buffer.data() + begin;
        const size_t size = end - begin;
        bool hasVcl = false, hasSps = false, intra = false, reference = false;
        size_t firstHeader = begin;
        std::vector<unsigned char> sps;
        const std::vector<NalInfo> all = nals();
        for (size_t n = 0; n < all.size(); ++n) {
            const NalInfo& nal = all[n];
            if (nal.header < begin || nal.header >= end) continue;
            if (firstHeader == begin) firstHeader = nal.header;
            const unsigned type = nalType(nal.header);
            if (isVcl(type)) {
                if (!hasVcl) {
                    intra = m_hevc ? (type >= 16 && type <= 23) : type == 5;
                    reference = m_hevc ? !(type <= 14 && type % 2 == 0) : (m_buffer[nal.header] & 0x60) != 0;
                }
                hasVcl = true;
            }
            if (type == (m_hevc ? 33u : 7u)) {
                hasSps = true;
                const size_t nalEnd = n + 1 < all.size() ? std::min(all[n + 1].start, end) : end;
                sps.assign(m_buffer.begin() + static_cast<std::ptrdiff_t>(nal.header),
                           m_buffer.begin() + static_cast<std::ptrdiff_t>(nalEnd));
            }
        }
        bool ok = true;
        if (hasSps && sps != m_sps) {
            // A new sequence: as a driver's parser does, every picture of
            // the previous one is displayed before the sequence callback.
            if (!m_sps.empty()) ok = drainSequence();
            m_sps = sps;
            m_crop = spsCrop(m_hevc, sps);
        }
        // The unit's timestamp is that of the packet holding its first NAL
        // header: a zero byte ending the packet before (the leading zero of
        // a 4-byte start code) does not move it.
        const CUvideotimestamp timestamp = timestampAt(firstHeader);
        const int64_t ordinal = ++m_ordinal;
        if (av_new_packet(m_packet, static_cast<int>(size)) < 0) return false;
        std::memcpy(m_packet->data, data, size);
        m_packet->pts = ordinal;
        m_packet->dts = ordinal;
        const int sent = avcodec_send_packet(m_ctx, m_packet);
        av_packet_unref(m_packet);
        std::vector<AVFrame*> frames = receiveFrames();

        // Pictures of earlier units go out before this unit's callbacks.
        size_t own = 0;
        while (own < frames.size() && ordinalOf(frames[own]) != ordinal) ++own;
        std::vector<AVFrame*> earlier(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(own));
        std::vector<AVFrame*> later(frames.begin() + static_cast<std::ptrdiff_t>(own), frames.end());
        ok = emitAll(earlier, 0, ok);

        CUVIDEOFORMAT format;
        if (ok && hasVcl && formatFromContext(&format)) {
            if (hasSps || !m_haveFormat || std::memcmp(&format, &m_format, sizeof format) != 0) {
                m_format = format;
                m_haveFormat = true;
                m_accepted = sequence(format);
                ok = m_accepted;
            }
            if (ok && m_accepted) {
                auto content = std::make_shared<Content>();
                content->allocate(m_format.coded_width, m_format.coded_height, m_format.chroma_format,
                                  8 + m_format.bit_depth_luma_minus8);
                if (sent < 0) content->status = cuvidDecodeStatus_Error;
                int surface = -1;
                ok = SimParser::decode(content, m_format, data, static_cast<unsigned>(size), intra ? 1 : 0,
                                       reference ? 1 : 0, &surface);
                if (ok) m_pending[ordinal] = Pending{surface, timestamp, content};
            }
        }
        ok = emitAll(later, 0, ok);
        dropForgotten(ordinal);
        return ok;
    }

    // libavcodec holds a picture back for at most kMaxHeldBack later units
    // (its largest reordering delay); one still pending after that was
    // dropped (a damaged unit) and never comes: its surface is free again,
    // as a driver frees the surface of a picture it knows it will not show.
    static constexpr int64_t kMaxHeldBack = 16;
    void dropForgotten(int64_t ordinal) {
        while (!m_pending.empty() && m_pending.begin()->first < ordinal - kMaxHeldBack) {
            releaseSurface(m_pending.begin()->second.surface);
            m_pending.erase(m_pending.begin());
        }
    }

    // Displays every picture libavcodec still holds and starts it afresh for
    // a new sequence; pictures it dropped free their surfaces.
    bool drainSequence() {
        const bool ok = drain();
        avcodec_flush_buffers(m_ctx);
        for (const auto& p : m_pending) releaseSurface(p.second.surface);
        m_pending.clear();
        return ok;
    }

    bool drain() {
        avcodec_send_packet(m_ctx, nullptr);
        std::vector<AVFrame*> frames = receiveFrames();
        return emitAll(frames, 0, true);
    }

    const bool m_hevc;
    AVCodecContext* m_ctx;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
    std::vector<unsigned char> m_buffer;   // bytes not yet decoded
    std::vector<Mark> m_marks;             // packet timestamps by buffer offset
    CUVIDEOFORMAT m_format;
    std::vector<unsigned char> m_sps;      // the last sequence parameter set seen (NAL header on)
    Crop m_crop;                           // its left and top cropping
    bool m_haveFormat = false;
    bool m_accepted = false;
    int64_t m_ordinal = 0;
    std::map<int64_t, Pending> m_pending;  // decoded units not yet displayed
};

}  // namespace

std::unique_ptr<SimParser> createRealParser(const CUVIDPARSERPARAMS& params) {
    AVCodecID id;
    if (params.CodecType == cudaVideoCodec_H264) {
        id = AV_CODEC_ID_H264;
    } else if (params.CodecType == cudaVideoCodec_HEVC) {
        id = AV_CODEC_ID_HEVC;
    } else {
        return nullptr;
    }
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) return nullptr;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) return nullptr;
    ctx->thread_count = 1;
    // Whole coded pictures, as a decoder's surfaces hold them: the display
    // area is cut out when a frame is mapped.
    ctx->apply_cropping = 0;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return nullptr;
    }
    auto parser = std::make_unique<RealParser>(params, ctx);
    if (!parser->ok()) return nullptr;
    return parser;
}

}  // namespace nvsim

#endif  // HWSIM_NVCUVID_WITHOUT_LIBAV

// libavcodec's H.264 (or HEVC) decoder as the tests' reference view of a stream: every
// access unit in, every decoded picture (packed I420) with the decoder's idea
// of its type out.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace h264test {

// One decoded picture in presentation size, with no row padding left in i420. Chroma dimensions
// are rounded up, so a 5x3 picture holds 15 luma bytes and two chroma planes of 3x2, 27 bytes in
// all.
struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> i420;  // Y, U, V, tightly packed
    char pictType = '?';        // 'I', 'P', 'B'
    bool keyFrame = false;
};

class ReferenceDecoder {
public:
    // Failure is not thrown: when the codec is missing or does not open, m_context stays or
    // becomes null, and ok() then reports it.
    explicit ReferenceDecoder(AVCodecID id = AV_CODEC_ID_H264) {
        const AVCodec* codec = avcodec_find_decoder(id);
        m_context = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (m_context) {
            // Must be set before avcodec_open2. With one thread the decoder adds no
            // frame-threading delay to its output.
            m_context->thread_count = 1;
            if (avcodec_open2(m_context, codec, nullptr) < 0) avcodec_free_context(&m_context);
        }
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
    }
    ~ReferenceDecoder() {
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        avcodec_free_context(&m_context);
    }
    ReferenceDecoder(const ReferenceDecoder&) = delete;
    ReferenceDecoder& operator=(const ReferenceDecoder&) = delete;

    bool ok() const { return m_context && m_frame && m_packet; }

    // One access unit (Annex B); false when the decoder refused it.
    bool send(const uint8_t* data, size_t size) {
        // The packet gets its own buffer because libavcodec may read past the end of the data;
        // av_new_packet adds the zeroed padding this needs, which the caller's buffer need not
        // have.
        if (!ok() || av_new_packet(m_packet, static_cast<int>(size)) < 0) return false;
        std::memcpy(m_packet->data, data, size);
        const int result = avcodec_send_packet(m_context, m_packet);
        av_packet_unref(m_packet);
        if (result < 0) ++m_errors;
        // Drained even after a refusal, so that waiting frames cannot make the next send fail for
        // lack of room.
        receive();
        return result >= 0;
    }
    bool send(const std::vector<uint8_t>& unit) { return send(unit.data(), unit.size()); }
    void flush() {
        if (!ok()) return;
        // A null packet starts draining and releases pictures held back for reordering. The
        // decoder takes no further packets afterwards, so flush() comes last.
        avcodec_send_packet(m_context, nullptr);
        receive();
    }
    const std::vector<DecodedPicture>& pictures() const { return m_pictures; }
    int errors() const { return m_errors; }

private:
    void receive() {
        // Any nonzero result ends the loop, including the ordinary "needs more input" and "end of
        // stream".
        while (avcodec_receive_frame(m_context, m_frame) == 0) {
            if (m_frame->decode_error_flags) ++m_errors;
            DecodedPicture picture;
            picture.width = m_frame->width;
            picture.height = m_frame->height;
            picture.pictType = av_get_picture_type_char(m_frame->pict_type);
            picture.keyFrame = m_frame->key_frame != 0;
            for (int plane = 0; plane < 3; ++plane) {
                const int w = plane ? (m_frame->width + 1) / 2 : m_frame->width;
                const int h = plane ? (m_frame->height + 1) / 2 : m_frame->height;
                for (int row = 0; row < h; ++row) {
                    // linesize can exceed the visible width, so rows are copied one by one. The
                    // copy takes the frame as 8-bit planar 4:2:0.
                    const uint8_t* src = m_frame->data[plane] + row * m_frame->linesize[plane];
                    picture.i420.insert(picture.i420.end(), src, src + w);
                }
            }
            m_pictures.push_back(std::move(picture));
            av_frame_unref(m_frame);
        }
    }

    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    std::vector<DecodedPicture> m_pictures;
    // Counts refused packets and delivered frames that carry decode error flags.
    int m_errors = 0;
};

// PSNR of two equally sized byte images (99 when identical).
inline double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    // Identical images would divide by zero below. For comparison, images that differ by exactly 1
    // in every byte give about 48.1 dB.
    if (sum == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sum);
}

}  // namespace h264test

/*
 * Supplies the input, the encoder plumbing and the measurements that the demo's legs share.
 * makePattern builds a picture purely from its index, so a leg can regenerate the input for PSNR
 * instead of keeping it. rawFrame wraps that picture for an encoder made by startEncoder, and
 * takeOutputs copies the encoded units out. AvDecoder turns units back into packed I420 pictures,
 * which picturePsnr compares with the input and FrameTable tallies. An AvDecoder needs its units
 * in decode order, then one flush.
 */
#include "demo_support.h"

#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace demo {

// The index must not be negative, since the remainders below become plane offsets and table
// indexes.
Picture makePattern(int index) {
    Picture p;
    p.y.resize(static_cast<size_t>(kWidth) * kHeight);
    p.u.resize(static_cast<size_t>(kWidth / 2) * (kHeight / 2));
    p.v.resize(p.u.size());
    for (int row = 0; row < kHeight; ++row) {
        for (int col = 0; col < kWidth; ++col) {
            // Luma stays within 16 to 235, as the remainder is at most 219. The gradient moves by
            // four levels per picture.
            int value = 16 + ((col + row + index * 4) % 220);
            p.y[static_cast<size_t>(row) * kWidth + col] = static_cast<uint8_t>(value);
        }
    }
    const int boxSize = 160;
    // The remainder keeps the whole box inside the picture: boxX is 1112 at index 139 and wraps to
    // 0 at 140. The box is drawn after the gradient because it overwrites it.
    const int boxX = (index * 8) % (kWidth - boxSize);
    const int boxY = (index * 3) % (kHeight - boxSize);
    for (int row = boxY; row < boxY + boxSize; ++row) {
        std::memset(&p.y[static_cast<size_t>(row) * kWidth + boxX], 235, boxSize);
    }
    static const uint8_t kBarsU[8] = {128, 44, 156, 72, 184, 100, 212, 128};
    static const uint8_t kBarsV[8] = {128, 142, 44, 58, 198, 212, 114, 128};
    const int halfWidth = kWidth / 2;
    for (int row = 0; row < kHeight / 2; ++row) {
        for (int col = 0; col < halfWidth; ++col) {
            // Eight bars of 80 chroma columns each, shifted by two columns per picture. The first
            // remainder keeps the position below 640, so bar stays in 0 to 7: column 80 of picture
            // 0 gives 80 * 8 / 640 = 1.
            int bar = (((col + index * 2) % halfWidth) * 8) / halfWidth;
            p.u[static_cast<size_t>(row) * halfWidth + col] = kBarsU[bar];
            p.v[static_cast<size_t>(row) * halfWidth + col] = kBarsV[bar];
        }
    }
    return p;
}

Bytes packed(const Picture& picture) {
    Bytes out(picture.y);
    out.insert(out.end(), picture.u.begin(), picture.u.end());
    out.insert(out.end(), picture.v.begin(), picture.v.end());
    return out;
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    // Identical runs would divide by zero below, so they get a fixed finite value that can still
    // be averaged. If all bytes differ by 1, sum equals n and the result is about 48.13 dB.
    if (sum == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

double picturePsnr(const Picture& input, const Bytes& decoded) {
    const size_t y = input.y.size(), u = input.u.size(), v = input.v.size();
    // The offsets below assume Y, U and V back to back with the input's plane sizes, so a decoded
    // picture of another length is not read at all.
    if (decoded.size() != y + u + v) return 0.0;
    const double py = psnr(input.y.data(), decoded.data(), y);
    const double pu = psnr(input.u.data(), decoded.data() + y, u);
    const double pv = psnr(input.v.data(), decoded.data() + y + u, v);
    // For example, 40 dB in luma and 46 dB in both chroma planes give (160 + 46 + 46) / 6 = 42 dB.
    return (4 * py + pu + pv) / 6;
}

HwVideoEncoderConfig encoderConfig(int rateControl, int32_t bitrate) {
    HwVideoEncoderConfig config;
    // Fields not set below stay zero. Target and maximum bit rate are the same value, and callers
    // may still change the returned copy, as the length-prefixed run does.
    std::memset(&config, 0, sizeof config);
    config.width = kWidth;
    config.height = kHeight;
    config.frameRate = kFrameRate;
    config.activeRefs = 1;
    config.gopLength = 60;
    config.bFrames = 0;
    config.rateControl = rateControl;
    config.targetBitrate = bitrate;
    config.maxBitrate = bitrate;
    config.maxRefFrames = 4;
    return config;
}

Encoder startEncoder(int codecType, const HwVideoEncoderConfig& config) {
    HwVideoEncoder* raw = nullptr;
    const int result = HwCreateVideoEncoder(codecType, &raw);
    if (result != HW_RET_OK || !raw) {
        std::fprintf(stderr, "HwCreateVideoEncoder(%d) failed with %d\n", codecType, result);
        return nullptr;
    }
    // Ownership passes to the smart pointer here, so a failing beginEncode releases the encoder on
    // return. The error text is read before that happens.
    Encoder encoder(raw);
    // setConfig takes a pointer to a non-const configuration, so it gets a copy and the caller's
    // stays unchanged.
    HwVideoEncoderConfig copy = config;
    encoder->setConfig(&copy);
    if (!encoder->beginEncode(true)) {
        std::fprintf(stderr, "beginEncode of encoder %d failed: %s\n", codecType, encoder->getLastError());
        return nullptr;
    }
    return encoder;
}

HwRawFrame rawFrame(Picture& picture, int index, int frames, uint64_t userData) {
    HwRawFrame frame;
    std::memset(&frame, 0, sizeof frame);
    frame.fourcc = HW_FOURCC_I420;
    frame.width = kWidth;
    frame.height = kHeight;
    // The frame borrows the picture's planes without copying, so the picture must outlive the
    // frame and keep its vectors unresized.
    frame.planes[0] = picture.y.data();
    frame.planes[1] = picture.u.data();
    frame.planes[2] = picture.v.data();
    frame.strides[0] = kWidth;
    frame.strides[1] = kWidth / 2;
    frame.strides[2] = kWidth / 2;
    // Whole milliseconds, rounded down: indexes 1, 2 and 3 give 33, 66 and 100.
    frame.timestamp = static_cast<uint32_t>(index * 1000 / kFrameRate);
    frame.frameNumber = index;
    frame.userData = userData;
    if (index == frames - 1) frame.flags = HW_FRAME_FLAG_END_OF_STREAM;
    return frame;
}

void takeOutputs(HwVideoEncoder* encoder, std::vector<EncodedUnit>& units) {
    HwEncodedOutputFrame out;
    while (encoder->getEncodedFrame(&out)) {
        // The bytes are copied before the buffer goes back to the encoder. Later readers should
        // use bytes, not the data pointer kept in the record.
        units.push_back(EncodedUnit{Bytes(out.data, out.data + out.size), out});
        encoder->releaseOutputBuffer(&out);
    }
}

AvDecoder::AvDecoder(bool hevc) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    m_context = codec ? avcodec_alloc_context3(codec) : nullptr;
    // A failed open frees the context and sets it to null, which is how ok() learns of it.
    if (m_context && avcodec_open2(m_context, codec, nullptr) < 0) avcodec_free_context(&m_context);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
}

AvDecoder::~AvDecoder() {
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_context);
}

void AvDecoder::send(const Bytes& unit) {
    // av_new_packet allocates the padding libavcodec requires after the input, which a plain
    // vector does not have.
    if (!ok() || av_new_packet(m_packet, static_cast<int>(unit.size())) < 0) {
        ++m_errors;
        return;
    }
    std::memcpy(m_packet->data, unit.data(), unit.size());
    if (avcodec_send_packet(m_context, m_packet) < 0) ++m_errors;
    av_packet_unref(m_packet);
    // Draining after each packet keeps the decoder ready for the next one. Pictures may come out
    // later than the unit that carried them.
    receive();
}

void AvDecoder::flush() {
    if (!ok()) return;
    // A null packet starts draining. The decoder takes no further units afterwards, so flush comes
    // last.
    avcodec_send_packet(m_context, nullptr);
    receive();
}

void AvDecoder::receive() {
    while (avcodec_receive_frame(m_context, m_frame) == 0) {
        DecodedPicture picture;
        picture.width = m_frame->width;
        picture.height = m_frame->height;
        picture.pictType = av_get_picture_type_char(m_frame->pict_type);
        picture.keyFrame = m_frame->key_frame != 0;
        for (int plane = 0; plane < 3; ++plane) {
            // Chroma sizes round up, so a width of 5 gives 3 chroma samples.
            const int w = plane ? (m_frame->width + 1) / 2 : m_frame->width;
            const int h = plane ? (m_frame->height + 1) / 2 : m_frame->height;
            for (int row = 0; row < h; ++row) {
                // linesize can exceed the visible width, so rows are copied one by one to leave
                // the padding out.
                const uint8_t* src = m_frame->data[plane] + static_cast<ptrdiff_t>(row) * m_frame->linesize[plane];
                picture.i420.insert(picture.i420.end(), src, src + w);
            }
        }
        m_pictures.push_back(std::move(picture));
        av_frame_unref(m_frame);
    }
}

// Decoding errors show up for the caller just as missing pictures; if the decoder cannot be
// opened, the list is empty.
std::vector<DecodedPicture> decodeAll(bool hevc, const std::vector<Bytes>& units) {
    AvDecoder decoder(hevc);
    for (const Bytes& unit : units) decoder.send(unit);
    decoder.flush();
    return decoder.pictures();
}

namespace {

const char* typeName(int frameType) {
    switch (frameType) {
    case HW_FRAME_P: return "P";
    case HW_FRAME_I: return "I";
    case HW_FRAME_IDR: return "IDR";
    case HW_FRAME_B: return "B";
    default: return "?";
    }
}

}  // namespace

FrameTable::FrameTable(bool hevc, uint64_t userDataBase) : m_hevc(hevc), m_userDataBase(userDataBase) {}

void FrameTable::printHeader() const {
    std::printf("\n frame  type  %-12s   bytes    pts    dts  decoded  PSNR(dB)\n", m_hevc ? "nal_type" : "nal_ref/type");
}

void FrameTable::add(size_t i, size_t frames, const HwEncodedOutputFrame& r, const DecodedPicture* decoded,
                     bool typesAgree, double psnrValue) {
    ++m_n;
    if (r.frameType >= 0 && r.frameType < 5) ++m_counts[r.frameType];
    if (!typesAgree) ++m_typeMismatches;
    if (r.userData != m_userDataBase + i) ++m_userDataMismatches;
    m_psnrSum += psnrValue;
    if (psnrValue < m_psnrMin) m_psnrMin = psnrValue;
    // The totals above cover each frame; this limits just the printed rows. With 300 frames at 30
    // fps, rows appear for 0 to 7, then 30, 60 and so on to 270, and 299.
    if (!(i < 8 || i % static_cast<size_t>(kFrameRate) == 0 || i + 1 == frames)) return;
    char nal[16];
    if (m_hevc)
        std::snprintf(nal, sizeof nal, "0x%02x", static_cast<unsigned>(r.nalType));
    else
        std::snprintf(nal, sizeof nal, "%d/%d", r.nalRefIdc, r.nalType);
    std::printf("%6d  %-4s  %-12s%8u  %5u  %5u  %c%s  %8.2f\n", r.frameIndex, typeName(r.frameType), nal, r.size,
                r.pts, r.dts, decoded ? decoded->pictType : '-', decoded && decoded->keyFrame ? " key" : "    ",
                psnrValue);
}

void FrameTable::printSummary(const std::string& stream, const std::string& path, size_t totalBytes, int frames,
                              const std::string& parameterSets, size_t pictures, int decoderErrors) const {
    // The bit rate uses the nominal duration, so frames must be positive: 300 frames last 10 s,
    // and 5000000 bytes in that time make 4000 kbit/s.
    const double seconds = static_cast<double>(frames) / kFrameRate;
    std::printf("\n%s: %s, %zu access units, %zu bytes, %.0f kbit/s\n", stream.c_str(), path.c_str(), m_n,
                totalBytes, static_cast<double>(totalBytes) * 8 / seconds / 1000);
    std::printf("Frame types: %d IDR, %d P, %d B, %d unknown; %s\n", m_counts[HW_FRAME_IDR], m_counts[HW_FRAME_P],
                m_counts[HW_FRAME_B], m_counts[HW_FRAME_UNKNOWN], parameterSets.c_str());
    std::printf("Decoded with libavcodec: %zu pictures, %d decoder errors, types agree on %zu of %zu\n", pictures,
                decoderErrors, m_n - m_typeMismatches, m_n);
    std::printf("PSNR against the input: average %.2f dB, minimum %.2f dB; host data returned on %zu of %zu\n",
                m_n ? m_psnrSum / static_cast<double>(m_n) : 0.0, psnrMin(), m_n - m_userDataMismatches, m_n);
}

bool writeStream(const std::string& path, const std::vector<EncodedUnit>& units, size_t* totalBytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    *totalBytes = 0;
    for (const EncodedUnit& unit : units) {
        std::fwrite(unit.bytes.data(), 1, unit.bytes.size(), file);
        *totalBytes += unit.bytes.size();
    }
    std::fclose(file);
    return true;
}

}  // namespace demo

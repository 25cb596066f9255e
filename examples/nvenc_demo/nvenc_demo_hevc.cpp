// The demo's HEVC leg (type 3, the NVIDIA HEVC encoder with its output
// thread). Checked like the H.264 leg: the stream decodes with libavcodec to
// every input picture at a good PSNR, the frame types agree with the
// decoder's, the host data comes back, and the stream rebuilt from the
// parameter sets that getVps / getSps / getPps hand out and the access units'
// slices alone decodes to the same pictures.
#include "nvenc_demo_hevc.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hwvideo/hwvideo.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrameRate = 30;
constexpr uint64_t kUserDataBase = 0xE0000000u;

// One I420 picture, planes packed one after another.
std::vector<uint8_t> makePicture(int index) {
    const size_t luma = static_cast<size_t>(kWidth) * kHeight;
    std::vector<uint8_t> p(luma * 3 / 2);
    for (int row = 0; row < kHeight; ++row)
        for (int col = 0; col < kWidth; ++col)
            p[static_cast<size_t>(row) * kWidth + col] = static_cast<uint8_t>(16 + ((col * 2 + row + index * 5) % 220));
    const int box = 128;
    const int x0 = (index * 6) % (kWidth - box);
    const int y0 = (index * 4) % (kHeight - box);
    for (int row = y0; row < y0 + box; ++row) std::memset(&p[static_cast<size_t>(row) * kWidth + x0], 40, box);
    uint8_t* u = &p[luma];
    uint8_t* v = u + luma / 4;
    for (int row = 0; row < kHeight / 2; ++row) {
        for (int col = 0; col < kWidth / 2; ++col) {
            u[static_cast<size_t>(row) * (kWidth / 2) + col] = static_cast<uint8_t>(64 + ((col + index) / 40) * 16 % 128);
            v[static_cast<size_t>(row) * (kWidth / 2) + col] = static_cast<uint8_t>(192 - (row / 30) * 8);
        }
    }
    return p;
}

double planePsnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

// Weighted 4:1:1 over the planes, as the H.264 leg reports it.
double picturePsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    const size_t luma = static_cast<size_t>(kWidth) * kHeight;
    if (a.size() != b.size() || a.size() != luma * 3 / 2) return 0.0;
    const double y = planePsnr(a.data(), b.data(), luma);
    const double u = planePsnr(a.data() + luma, b.data() + luma, luma / 4);
    const double v = planePsnr(a.data() + luma * 5 / 4, b.data() + luma * 5 / 4, luma / 4);
    return (4 * y + u + v) / 6;
}

struct Picture {
    std::vector<uint8_t> i420;
    bool keyFrame = false;
};

// libavcodec's HEVC decoder over a list of access units.
class HevcDecoder {
public:
    HevcDecoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        m_context = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (m_context && avcodec_open2(m_context, codec, nullptr) < 0) avcodec_free_context(&m_context);
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
    }
    ~HevcDecoder() {
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        avcodec_free_context(&m_context);
    }
    HevcDecoder(const HevcDecoder&) = delete;
    HevcDecoder& operator=(const HevcDecoder&) = delete;
    bool ok() const { return m_context && m_frame && m_packet; }
    void send(const std::vector<uint8_t>& unit) {
        if (!ok() || av_new_packet(m_packet, static_cast<int>(unit.size())) < 0) {
            ++m_errors;
            return;
        }
        std::memcpy(m_packet->data, unit.data(), unit.size());
        if (avcodec_send_packet(m_context, m_packet) < 0) ++m_errors;
        av_packet_unref(m_packet);
        receive();
    }
    void flush() {
        if (!ok()) return;
        avcodec_send_packet(m_context, nullptr);
        receive();
    }
    const std::vector<Picture>& pictures() const { return m_pictures; }
    int errors() const { return m_errors; }

private:
    void receive() {
        while (avcodec_receive_frame(m_context, m_frame) == 0) {
            Picture picture;
            picture.keyFrame = m_frame->key_frame != 0;
            for (int plane = 0; plane < 3; ++plane) {
                const int w = plane ? kWidth / 2 : kWidth;
                const int h = plane ? kHeight / 2 : kHeight;
                if (m_frame->width != kWidth || m_frame->height != kHeight) break;
                for (int row = 0; row < h; ++row) {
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
    std::vector<Picture> m_pictures;
    int m_errors = 0;
};

struct Output {
    std::vector<uint8_t> bytes;
    HwEncodedOutputFrame record;
};

const char* typeName(int frameType) {
    switch (frameType) {
    case HW_FRAME_P: return "P";
    case HW_FRAME_IDR: return "IDR";
    case HW_FRAME_B: return "B";
    default: return "?";
    }
}

// The access unit from its first slice on: its VPS, SPS and PPS left out.
std::vector<uint8_t> slicesOnly(const std::vector<uint8_t>& unit) {
    for (size_t p = 0; p + 4 < unit.size(); ++p) {
        if (unit[p] != 0 || unit[p + 1] != 0 || unit[p + 2] != 1) continue;
        const int type = (unit[p + 3] >> 1) & 0x3F;
        if (type >= 32 && type <= 34) continue;  // VPS, SPS, PPS
        const size_t begin = p > 0 && unit[p - 1] == 0 ? p - 1 : p;
        return std::vector<uint8_t>(unit.begin() + static_cast<long>(begin), unit.end());
    }
    return {};
}

}  // namespace

bool runHevcDemo(const std::string& h264Path, int frames) {
    const std::string suffix = ".h264";
    const bool named = h264Path.size() >= suffix.size() &&
                       h264Path.compare(h264Path.size() - suffix.size(), suffix.size(), suffix) == 0;
    const std::string path = (named ? h264Path.substr(0, h264Path.size() - suffix.size()) : h264Path) + ".hevc";
    std::printf("\nEncoding %d frames of %dx%d I420 at %d fps through HwCreateVideoEncoder(3) (HEVC)\n", frames,
                kWidth, kHeight, kFrameRate);
    HwVideoEncoder* encoder = nullptr;
    const int created = HwCreateVideoEncoder(HW_NVIDIA_HEVC, &encoder);
    if (created != HW_RET_OK || !encoder) {
        std::fprintf(stderr, "HwCreateVideoEncoder(3) failed with %d\n", created);
        return false;
    }
    HwVideoEncoderConfig config;
    std::memset(&config, 0, sizeof config);
    config.width = kWidth;
    config.height = kHeight;
    config.frameRate = kFrameRate;
    config.gopLength = 60;
    config.rateControl = 2;  // constant bit rate
    config.targetBitrate = 3000000;
    config.maxBitrate = 3000000;
    config.maxRefFrames = 4;
    encoder->setConfig(&config);
    if (!encoder->beginEncode(true)) {
        std::fprintf(stderr, "HEVC beginEncode failed: %s\n", encoder->getLastError());
        HwReleaseVideoEncoder(encoder);
        return false;
    }

    std::vector<Output> outputs;
    auto take = [&] {
        HwEncodedOutputFrame out;
        while (encoder->getEncodedFrame(&out)) {
            outputs.push_back(Output{std::vector<uint8_t>(out.data, out.data + out.size), out});
            encoder->releaseOutputBuffer(&out);
        }
    };
    int refusals = 0;
    for (int i = 0; i < frames; ++i) {
        std::vector<uint8_t> picture = makePicture(i);
        HwRawFrame frame;
        std::memset(&frame, 0, sizeof frame);
        frame.fourcc = HW_FOURCC_I420;
        frame.width = kWidth;
        frame.height = kHeight;
        frame.planes[0] = picture.data();
        frame.planes[1] = picture.data() + static_cast<size_t>(kWidth) * kHeight;
        frame.planes[2] = frame.planes[1] + static_cast<size_t>(kWidth) * kHeight / 4;
        frame.strides[0] = kWidth;
        frame.strides[1] = frame.strides[2] = kWidth / 2;
        frame.timestamp = static_cast<uint32_t>(i * 1000 / kFrameRate);
        frame.frameNumber = i;
        frame.userData = kUserDataBase + static_cast<uint64_t>(i);
        if (i == frames - 1) frame.flags = HW_FRAME_FLAG_END_OF_STREAM;
        // The ring holds seven pictures; a full ring refuses the frame until
        // the encoder's output thread has finished one.
        bool added = encoder->addRawFrame(&frame, 0, nullptr, 0, 0);
        while (!added && refusals < 1000000) {
            ++refusals;
            take();
            added = encoder->addRawFrame(&frame, 0, nullptr, 0, 0);
        }
        if (!added) {
            std::fprintf(stderr, "HEVC addRawFrame %d failed: %s\n", i, encoder->getLastError());
            encoder->endEncode();
            HwReleaseVideoEncoder(encoder);
            return false;
        }
        take();
    }
    take();
    std::vector<uint8_t> sets;
    size_t setSizes[3];
    unsigned char area[1024];
    setSizes[0] = encoder->getVps(area);
    sets.insert(sets.end(), area, area + setSizes[0]);
    setSizes[1] = encoder->getSps(area);
    sets.insert(sets.end(), area, area + setSizes[1]);
    setSizes[2] = encoder->getPps(area);
    sets.insert(sets.end(), area, area + setSizes[2]);
    encoder->endEncode();
    HwReleaseVideoEncoder(encoder);

    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    size_t totalBytes = 0;
    for (const Output& o : outputs) {
        std::fwrite(o.bytes.data(), 1, o.bytes.size(), file);
        totalBytes += o.bytes.size();
    }
    std::fclose(file);

    HevcDecoder decoder;
    HevcDecoder rebuilt;
    for (const Output& o : outputs) {
        decoder.send(o.bytes);
        std::vector<uint8_t> unit = o.record.frameType == HW_FRAME_IDR ? sets : std::vector<uint8_t>();
        const std::vector<uint8_t> slices = slicesOnly(o.bytes);
        unit.insert(unit.end(), slices.begin(), slices.end());
        rebuilt.send(unit);
    }
    decoder.flush();
    rebuilt.flush();

    std::printf("\n frame  type  nal_type     bytes    pts    dts  decoded  PSNR(dB)\n");
    const size_t n = outputs.size();
    int counts[5] = {0, 0, 0, 0, 0};
    size_t typeMismatches = 0, userDataMismatches = 0, identical = 0;
    double psnrSum = 0, psnrMin = 1e9;
    for (size_t i = 0; i < n; ++i) {
        const HwEncodedOutputFrame& r = outputs[i].record;
        if (r.frameType >= 0 && r.frameType < 5) ++counts[r.frameType];
        const bool decoded = i < decoder.pictures().size();
        const bool key = decoded && decoder.pictures()[i].keyFrame;
        if ((r.frameType == HW_FRAME_IDR) != key) ++typeMismatches;
        if (r.userData != kUserDataBase + i) ++userDataMismatches;
        const double value = decoded ? picturePsnr(makePicture(static_cast<int>(i)), decoder.pictures()[i].i420) : 0;
        psnrSum += value;
        if (value < psnrMin) psnrMin = value;
        if (decoded && i < rebuilt.pictures().size() && rebuilt.pictures()[i].i420 == decoder.pictures()[i].i420)
            ++identical;
        if (i < 8 || i % static_cast<size_t>(kFrameRate) == 0 || i + 1 == n) {
            std::printf("%6d  %-4s  0x%02x     %8u  %5u  %5u  %s  %8.2f\n", r.frameIndex, typeName(r.frameType),
                        r.nalType, r.size, r.pts, r.dts, decoded ? (key ? "key " : "yes ") : "-   ", value);
        }
    }
    const double seconds = static_cast<double>(frames) / kFrameRate;
    std::printf("\nHEVC Annex B stream: %s, %zu access units, %zu bytes, %.0f kbit/s\n", path.c_str(), n, totalBytes,
                static_cast<double>(totalBytes) * 8 / seconds / 1000);
    std::printf("Frame types: %d IDR, %d P, %d B, %d unknown; VPS %zu, SPS %zu, PPS %zu bytes\n",
                counts[HW_FRAME_IDR], counts[HW_FRAME_P], counts[HW_FRAME_B], counts[HW_FRAME_UNKNOWN], setSizes[0],
                setSizes[1], setSizes[2]);
    std::printf("Decoded with libavcodec: %zu pictures, %d decoder errors, types agree on %zu of %zu\n",
                decoder.pictures().size(), decoder.errors(), n - typeMismatches, n);
    std::printf("PSNR against the input: average %.2f dB, minimum %.2f dB; host data returned on %zu of %zu\n",
                n ? psnrSum / static_cast<double>(n) : 0.0, n ? psnrMin : 0.0, n - userDataMismatches, n);
    const bool same = !sets.empty() && rebuilt.errors() == 0 && rebuilt.pictures().size() == n && identical == n;
    std::printf("Rebuilt from getVps/getSps/getPps before each IDR and the units' slices: %zu pictures, %d decoder "
                "errors, %zu of %zu identical: %s\n",
                rebuilt.pictures().size(), rebuilt.errors(), identical, n, same ? "IDENTICAL" : "DIFFERENT");
    return n == static_cast<size_t>(frames) && decoder.pictures().size() == n && decoder.errors() == 0 &&
           typeMismatches == 0 && userDataMismatches == 0 && psnrMin >= 30.0 && same;
}

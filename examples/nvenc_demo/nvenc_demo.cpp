// Example host for the NVIDIA H.264 encoder.
//
// Encodes a generated moving test pattern through HwCreateVideoEncoder(1),
// writes the Annex B stream to a file that ffprobe and ffplay read, decodes it
// back with libavcodec and prints a per-frame and an overall summary (frame
// types, sizes, pts/dts, PSNR against the input). Then it runs the same encode
// with length-prefixed output and shows that the stream rebuilt from getSps,
// getPps and the length-prefixed units decodes to the same pictures, and
// decodes the written stream through HwCreateVideoDecoder(1) (decode_leg.h).
//
// Usage: nvenc_demo [output.h264] [frames]
// On a machine without a GPU run it with the NVENC stand-in on the loader
// path (scripts/demo.sh does that); the stand-in is switched to its real
// codec mode here so that the stream carries real pictures.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decode_leg.h"
#include "hwvideo/hwvideo.h"
#include "intel_leg.h"
#include "nvenc/nvenc_sim_control.h"  // the stand-in device: real-codec mode
#include "nvenc_demo_hevc.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrameRate = 30;

// One I420 picture with tightly packed planes.
struct Picture {
    std::vector<uint8_t> y, u, v;
};

// A moving test pattern: diagonal luma gradient that scrolls, colour bars
// that slide, and a bright square that travels across the picture.
Picture makePattern(int index) {
    Picture p;
    p.y.resize(static_cast<size_t>(kWidth) * kHeight);
    p.u.resize(static_cast<size_t>(kWidth / 2) * (kHeight / 2));
    p.v.resize(p.u.size());
    for (int row = 0; row < kHeight; ++row) {
        for (int col = 0; col < kWidth; ++col) {
            int value = 16 + ((col + row + index * 4) % 220);
            p.y[static_cast<size_t>(row) * kWidth + col] = static_cast<uint8_t>(value);
        }
    }
    const int boxSize = 160;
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
            int bar = (((col + index * 2) % halfWidth) * 8) / halfWidth;
            p.u[static_cast<size_t>(row) * halfWidth + col] = kBarsU[bar];
            p.v[static_cast<size_t>(row) * halfWidth + col] = kBarsV[bar];
        }
    }
    return p;
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    if (sum == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

// PSNR of an I420 picture against the decoder's frame, over all three planes.
double picturePsnr(const Picture& in, const AVFrame* out) {
    std::vector<uint8_t> y(in.y.size()), u(in.u.size()), v(in.v.size());
    for (int row = 0; row < kHeight; ++row) {
        std::memcpy(&y[static_cast<size_t>(row) * kWidth], out->data[0] + row * out->linesize[0], kWidth);
    }
    for (int row = 0; row < kHeight / 2; ++row) {
        std::memcpy(&u[static_cast<size_t>(row) * (kWidth / 2)], out->data[1] + row * out->linesize[1], kWidth / 2);
        std::memcpy(&v[static_cast<size_t>(row) * (kWidth / 2)], out->data[2] + row * out->linesize[2], kWidth / 2);
    }
    // Weighted 4:1:1 over the planes' squared errors, as the usual YUV PSNR.
    double py = psnr(in.y.data(), y.data(), y.size());
    double pu = psnr(in.u.data(), u.data(), u.size());
    double pv = psnr(in.v.data(), v.data(), v.size());
    return (4 * py + pu + pv) / 6;
}

// A decoded picture, kept packed for comparisons.
struct Decoded {
    std::vector<uint8_t> bytes;
    char pictType = '?';
    bool keyFrame = false;
};

// Decodes an Annex B stream given as a list of access units with libavcodec.
class Decoder {
public:
    Decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        m_context = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!m_context || avcodec_open2(m_context, codec, nullptr) < 0) {
            std::fprintf(stderr, "cannot open the libavcodec H.264 decoder\n");
            std::exit(1);
        }
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
    }
    ~Decoder() {
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        avcodec_free_context(&m_context);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    void send(const std::vector<uint8_t>& unit) {
        if (av_new_packet(m_packet, static_cast<int>(unit.size())) < 0) std::exit(1);
        std::memcpy(m_packet->data, unit.data(), unit.size());
        if (avcodec_send_packet(m_context, m_packet) < 0) ++m_errors;
        av_packet_unref(m_packet);
        receive();
    }
    void flush() {
        avcodec_send_packet(m_context, nullptr);
        receive();
    }
    const std::vector<Decoded>& pictures() const { return m_pictures; }
    const std::vector<double>& psnrs() const { return m_psnrs; }
    int errors() const { return m_errors; }

private:
    void receive() {
        while (avcodec_receive_frame(m_context, m_frame) == 0) {
            Decoded d;
            d.pictType = av_get_picture_type_char(m_frame->pict_type);
            d.keyFrame = m_frame->key_frame != 0;
            for (int plane = 0; plane < 3; ++plane) {
                int w = plane ? kWidth / 2 : kWidth;
                int h = plane ? kHeight / 2 : kHeight;
                for (int row = 0; row < h; ++row) {
                    const uint8_t* src = m_frame->data[plane] + row * m_frame->linesize[plane];
                    d.bytes.insert(d.bytes.end(), src, src + w);
                }
            }
            Picture in = makePattern(static_cast<int>(m_pictures.size()));
            m_psnrs.push_back(picturePsnr(in, m_frame));
            m_pictures.push_back(std::move(d));
            av_frame_unref(m_frame);
        }
    }

    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    std::vector<Decoded> m_pictures;
    std::vector<double> m_psnrs;
    int m_errors = 0;
};

struct Unit {
    std::vector<uint8_t> bytes;
    HwEncodedOutputFrame record;
};

struct Run {
    std::vector<Unit> units;
    std::vector<uint8_t> sps, pps;
    bool ok = false;
};

const char* typeName(int frameType) {
    switch (frameType) {
    case HW_FRAME_P: return "P";
    case HW_FRAME_I: return "I";
    case HW_FRAME_IDR: return "IDR";
    case HW_FRAME_B: return "B";
    default: return "?";
    }
}

void takeOutputs(HwVideoEncoder* encoder, Run& run) {
    HwEncodedOutputFrame out;
    while (encoder->getEncodedFrame(&out)) {
        Unit unit;
        unit.bytes.assign(out.data, out.data + out.size);
        unit.record = out;
        encoder->releaseOutputBuffer(&out);
        run.units.push_back(std::move(unit));
    }
}

Run encode(int frames, bool lengthPrefixed) {
    Run run;
    HwVideoEncoder* encoder = nullptr;
    int result = HwCreateVideoEncoder(HW_NVIDIA_H264, &encoder);
    if (result != HW_RET_OK) {
        std::fprintf(stderr, "HwCreateVideoEncoder(1) failed with %d\n", result);
        return run;
    }
    HwVideoEncoderConfig config;
    std::memset(&config, 0, sizeof config);
    config.width = kWidth;
    config.height = kHeight;
    config.frameRate = kFrameRate;
    config.activeRefs = 1;
    config.gopLength = 60;
    config.bFrames = 0;
    config.rateControl = 2;  // constant bit rate
    config.targetBitrate = 4000000;
    config.maxBitrate = 4000000;
    config.lengthPrefixed = lengthPrefixed ? 1 : 0;
    config.maxRefFrames = 4;
    encoder->setConfig(&config);
    if (!encoder->beginEncode(true)) {
        std::fprintf(stderr, "beginEncode failed: %s\n", encoder->getLastError());
        HwReleaseVideoEncoder(encoder);
        return run;
    }
    std::vector<int> acks;
    for (int i = 0; i < frames; ++i) {
        Picture picture = makePattern(i);
        HwRawFrame frame;
        std::memset(&frame, 0, sizeof frame);
        frame.fourcc = HW_FOURCC_I420;
        frame.width = kWidth;
        frame.height = kHeight;
        frame.planes[0] = picture.y.data();
        frame.planes[1] = picture.u.data();
        frame.planes[2] = picture.v.data();
        frame.strides[0] = kWidth;
        frame.strides[1] = kWidth / 2;
        frame.strides[2] = kWidth / 2;
        frame.timestamp = static_cast<uint32_t>(i * 1000 / kFrameRate);
        frame.frameNumber = i;
        frame.userData = 0xD0000000u + static_cast<uint64_t>(i);
        if (i == frames - 1) frame.flags = HW_FRAME_FLAG_END_OF_STREAM;
        // The receiver acknowledges every frame two frames later.
        acks.assign(1, i - 2);
        if (!encoder->addRawFrame(&frame, i >= 2 ? 1 : 0, i >= 2 ? acks.data() : nullptr, 0, 0)) {
            std::fprintf(stderr, "addRawFrame %d failed: %s\n", i, encoder->getLastError());
            HwReleaseVideoEncoder(encoder);
            return run;
        }
        takeOutputs(encoder, run);
    }
    takeOutputs(encoder, run);
    unsigned char buffer[1024];
    unsigned int size = encoder->getSps(buffer);
    run.sps.assign(buffer, buffer + size);
    size = encoder->getPps(buffer);
    run.pps.assign(buffer, buffer + size);
    encoder->endEncode();
    HwReleaseVideoEncoder(encoder);
    run.ok = true;
    return run;
}

// Rewrites a sequence of 4-byte big-endian lengths and NAL units as Annex B,
// leaving out the SPS and PPS units (the parameter sets are taken from
// getSps / getPps instead, as a container that stores them apart would).
bool lengthPrefixedToAnnexB(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, int& droppedSets) {
    size_t p = 0;
    while (p < in.size()) {
        if (in.size() - p < 4) return false;
        size_t length = (size_t(in[p]) << 24) | (size_t(in[p + 1]) << 16) | (size_t(in[p + 2]) << 8) | in[p + 3];
        p += 4;
        if (length == 0 || length > in.size() - p) return false;
        const int type = in[p] & 0x1f;
        if (type == 7 || type == 8) {
            ++droppedSets;
        } else {
            static const uint8_t kStart[4] = {0, 0, 0, 1};
            out.insert(out.end(), kStart, kStart + 4);
            out.insert(out.end(), in.begin() + static_cast<long>(p), in.begin() + static_cast<long>(p + length));
        }
        p += length;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "nvenc_demo.h264";
    const int frames = argc > 2 ? std::atoi(argv[2]) : 300;
    if (frames < 1) {
        std::fprintf(stderr, "frame count must be at least 1\n");
        return 2;
    }
    // The stand-in device encodes real pictures with libx264 in this mode.
    NvencSimControl& device = NvencSimControl::get();
    if (!device.ok()) {
        std::fprintf(stderr, "the NVENC stand-in (libnvidia-encode.so.1) is not on the loader path\n");
        return 1;
    }
    device.setMode(kHwSimNvencReal);
    av_log_set_level(AV_LOG_ERROR);  // libavcodec's statistics lines are not part of the summary

    std::printf("Encoding %d frames of %dx%d I420 at %d fps through HwCreateVideoEncoder(1)\n",
                frames, kWidth, kHeight, kFrameRate);
    Run annexB = encode(frames, false);
    if (!annexB.ok) return 1;

    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    size_t totalBytes = 0;
    for (const Unit& unit : annexB.units) {
        std::fwrite(unit.bytes.data(), 1, unit.bytes.size(), file);
        totalBytes += unit.bytes.size();
    }
    std::fclose(file);

    Decoder decoder;
    for (const Unit& unit : annexB.units) decoder.send(unit.bytes);
    decoder.flush();

    std::printf("\n frame  type  nal_ref/type     bytes    pts    dts  decoded  PSNR(dB)\n");
    int counts[5] = {0, 0, 0, 0, 0};
    int typeMismatches = 0;
    int userDataMismatches = 0;
    double psnrSum = 0, psnrMin = 1e9;
    for (size_t i = 0; i < annexB.units.size(); ++i) {
        const HwEncodedOutputFrame& r = annexB.units[i].record;
        if (r.frameType >= 0 && r.frameType < 5) ++counts[r.frameType];
        char decodedType = i < decoder.pictures().size() ? decoder.pictures()[i].pictType : '-';
        bool decodedKey = i < decoder.pictures().size() && decoder.pictures()[i].keyFrame;
        bool typeMatches = (r.frameType == HW_FRAME_IDR) == decodedKey &&
                           (r.frameType != HW_FRAME_P || decodedType == 'P');
        if (!typeMatches) ++typeMismatches;
        if (r.userData != 0xD0000000u + i) ++userDataMismatches;
        double value = i < decoder.psnrs().size() ? decoder.psnrs()[i] : 0.0;
        psnrSum += value;
        if (value < psnrMin) psnrMin = value;
        // A short table: the first frames, every second, and the last one.
        if (i < 8 || i % static_cast<size_t>(kFrameRate) == 0 || i + 1 == annexB.units.size()) {
            std::printf("%6d  %-4s  %d/%-2d        %8u  %5u  %5u  %c%s  %8.2f\n", r.frameIndex,
                        typeName(r.frameType), r.nalRefIdc, r.nalType, r.size, r.pts, r.dts,
                        decodedType, decodedKey ? " key" : "    ", value);
        }
    }
    const size_t n = annexB.units.size();
    const double seconds = static_cast<double>(frames) / kFrameRate;
    std::printf("\nAnnex B stream: %s, %zu access units, %zu bytes, %.0f kbit/s\n", path.c_str(), n,
                totalBytes, totalBytes * 8 / seconds / 1000);
    std::printf("Frame types: %d IDR, %d P, %d B, %d unknown; SPS %zu bytes, PPS %zu bytes\n",
                counts[HW_FRAME_IDR], counts[HW_FRAME_P], counts[HW_FRAME_B], counts[HW_FRAME_UNKNOWN],
                annexB.sps.size(), annexB.pps.size());
    std::printf("Decoded with libavcodec: %zu pictures, %d decoder errors, types agree on %zu of %zu\n",
                decoder.pictures().size(), decoder.errors(), n - static_cast<size_t>(typeMismatches), n);
    std::printf("PSNR against the input: average %.2f dB, minimum %.2f dB; host data returned on %zu of %zu\n",
                n ? psnrSum / static_cast<double>(n) : 0.0, n ? psnrMin : 0.0,
                n - static_cast<size_t>(userDataMismatches), n);
    bool good = decoder.pictures().size() == static_cast<size_t>(frames) && typeMismatches == 0 &&
                decoder.errors() == 0 && userDataMismatches == 0;

    std::printf("\nEncoding the same frames with lengthPrefixed set\n");
    Run prefixed = encode(frames, true);
    if (!prefixed.ok) return 1;
    std::vector<std::vector<uint8_t>> rebuilt;
    bool converted = !prefixed.sps.empty() && !prefixed.pps.empty();
    int droppedSets = 0;
    for (const Unit& unit : prefixed.units) {
        std::vector<uint8_t> annexB;
        // Every IDR access unit gets the parameter sets the encoder hands out;
        // the units' own SPS and PPS are left out.
        if (unit.record.frameType == HW_FRAME_IDR) {
            annexB.insert(annexB.end(), prefixed.sps.begin(), prefixed.sps.end());
            annexB.insert(annexB.end(), prefixed.pps.begin(), prefixed.pps.end());
        }
        converted = lengthPrefixedToAnnexB(unit.bytes, annexB, droppedSets) && converted;
        rebuilt.push_back(std::move(annexB));
    }
    Decoder second;
    for (const std::vector<uint8_t>& unit : rebuilt) second.send(unit);
    second.flush();
    size_t identical = 0;
    for (size_t i = 0; i < second.pictures().size() && i < decoder.pictures().size(); ++i) {
        if (second.pictures()[i].bytes == decoder.pictures()[i].bytes) ++identical;
    }
    bool same = converted && second.errors() == 0 && second.pictures().size() == decoder.pictures().size() &&
                identical == decoder.pictures().size();
    std::printf("Length-prefixed: %zu access units rebuilt as Annex B with getSps (%zu bytes) and getPps "
                "(%zu bytes) before each IDR in place of the units' own %d parameter sets\n",
                prefixed.units.size(), prefixed.sps.size(), prefixed.pps.size(), droppedSets);
    std::printf("Rebuilt stream: %zu pictures decoded, %d decoder errors, %zu of %zu identical to the first "
                "stream: %s\n",
                second.pictures().size(), second.errors(), identical, decoder.pictures().size(),
                same ? "IDENTICAL" : "DIFFERENT");
    good = good && same;
    good = runNvidiaDecodingLeg(path) && good;
    good = runHevcDemo(path, frames) && good;
    good = runIntelLeg(kWidth, kHeight, kFrameRate, frames, [](int i) {
               Picture p = makePattern(i);
               return IntelLegPicture{p.y, p.u, p.v};
           }) && good;
    std::printf("\n%s\n", good ? "demo: OK" : "demo: FAILED");
    return good ? 0 : 1;
}

// What the demo's legs share: the picture size and rate, the moving test
// pattern, the encoder configuration, raw frames and the draining of encoded
// units, libavcodec's H.264 / HEVC decoder, PSNR, and the per-frame table
// with its summary lines. The demo sees the library as a host does (the
// public header only) plus libavcodec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hwvideo/hwvideo.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace demo {

using Bytes = std::vector<uint8_t>;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrameRate = 30;

// One I420 picture with tightly packed planes.
struct Picture {
    Bytes y, u, v;
};

// The moving test pattern, picture `index`: a scrolling diagonal luma
// gradient, sliding colour bars and a bright square that travels across.
Picture makePattern(int index);

// The pattern's planes one after another, as the decoders hand pictures out.
Bytes packed(const Picture& picture);

// PSNR of two byte runs of `n` bytes (99 when identical).
double psnr(const uint8_t* a, const uint8_t* b, size_t n);

// PSNR of a decoded packed I420 picture against the input, weighted 4:1:1
// over the planes as the usual YUV PSNR; 0 when the sizes differ.
double picturePsnr(const Picture& input, const Bytes& decoded);

// The legs' encoder configuration: the demo's size and rate, one active
// reference, a 60-frame GOP without B-frames, at most four reference frames.
HwVideoEncoderConfig encoderConfig(int rateControl, int32_t bitrate);

struct ReleaseEncoder {
    void operator()(HwVideoEncoder* encoder) const { HwReleaseVideoEncoder(encoder); }
};
using Encoder = std::unique_ptr<HwVideoEncoder, ReleaseEncoder>;

// Creates encoder `codecType` (HW_NVIDIA_H264...), hands it `config` and
// begins encoding; null, with the reason on stderr, when a step fails.
Encoder startEncoder(int codecType, const HwVideoEncoderConfig& config);

// Frame `index` of `frames` over the planes of `picture`: its timestamp in
// milliseconds, its number, the host data, the end of the stream on the last.
HwRawFrame rawFrame(Picture& picture, int index, int frames, uint64_t userData);

// One encoded access unit, copied out with its record.
struct EncodedUnit {
    Bytes bytes;
    HwEncodedOutputFrame record;
};

// Takes every finished unit from the encoder and gives its buffer back.
void takeOutputs(HwVideoEncoder* encoder, std::vector<EncodedUnit>& units);

// A picture out of libavcodec, packed I420 at its own size.
struct DecodedPicture {
    Bytes i420;
    int width = 0, height = 0;
    char pictType = '?';
    bool keyFrame = false;
};

// libavcodec's H.264 or HEVC decoder over a list of access units.
class AvDecoder {
public:
    explicit AvDecoder(bool hevc);
    ~AvDecoder();
    AvDecoder(const AvDecoder&) = delete;
    AvDecoder& operator=(const AvDecoder&) = delete;

    bool ok() const { return m_context && m_frame && m_packet; }
    // A unit that cannot be handed over counts as an error.
    void send(const Bytes& unit);
    // Drains the pictures still inside.
    void flush();
    const std::vector<DecodedPicture>& pictures() const { return m_pictures; }
    int errors() const { return m_errors; }

private:
    void receive();

    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    std::vector<DecodedPicture> m_pictures;
    int m_errors = 0;
};

// Decodes the units with a fresh decoder and answers its pictures.
std::vector<DecodedPicture> decodeAll(bool hevc, const std::vector<Bytes>& units);

// The per-frame table of an encoding leg and its summary: a row for the
// first frames, one a second and the last one; frame types, host data and
// PSNR counted over every frame.
class FrameTable {
public:
    // hevc: the NAL column shows the unit type in hex, else nal_ref_idc/type.
    FrameTable(bool hevc, uint64_t userDataBase);

    void printHeader() const;
    // Frame `i`: its record, libavcodec's picture of it (null when missing),
    // whether their types agree, and its PSNR.
    void add(size_t i, size_t frames, const HwEncodedOutputFrame& record, const DecodedPicture* decoded,
             bool typesAgree, double psnrValue);
    // The stream line ("<stream>: <path>, units, bytes, bit rate over
    // `frames`), "Frame types: ..." ending in `parameterSets`, then the
    // decode and PSNR lines.
    void printSummary(const std::string& stream, const std::string& path, size_t totalBytes, int frames,
                      const std::string& parameterSets, size_t pictures, int decoderErrors) const;

    size_t typeMismatches() const { return m_typeMismatches; }
    size_t userDataMismatches() const { return m_userDataMismatches; }
    double psnrMin() const { return m_n ? m_psnrMin : 0.0; }

private:
    bool m_hevc;
    uint64_t m_userDataBase;
    size_t m_n = 0;
    int m_counts[5] = {0, 0, 0, 0, 0};
    size_t m_typeMismatches = 0, m_userDataMismatches = 0;
    double m_psnrSum = 0, m_psnrMin = 1e9;
};

// Writes the units one after another; false when the file cannot be made.
bool writeStream(const std::string& path, const std::vector<EncodedUnit>& units, size_t* totalBytes);

}  // namespace demo

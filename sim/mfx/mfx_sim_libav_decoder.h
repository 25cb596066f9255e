// Real pictures for the stand-in runtime's decoder: libavcodec's H.264 and
// HEVC decoders, one access unit per call, pictures in display order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace mfxsim {

// One decoded picture: planes copied out as NV12 (8-bit) or P010 (16-bit
// samples, value in the high bits), tightly packed.
struct RealPicture {
    int64_t sequence = 0;              // the number given with its access unit
    uint32_t width = 0, height = 0;
    bool tenBit = false;
    std::vector<uint8_t> y, uv;        // rows of width (x2 for P010) bytes
};

class RealDecoder {
public:
    ~RealDecoder();
    static std::unique_ptr<RealDecoder> open(bool hevc);
    // Decodes one access unit; pictures it completes are appended to `out`.
    bool decode(const uint8_t* data, size_t size, int64_t sequence, std::vector<RealPicture>* out);
    // End of stream: appends every picture still inside, then makes the
    // decoder ready for more data.
    void drain(std::vector<RealPicture>* out);
    // Forgets every picture inside (a reset).
    void flush();

    // A stream's sizes and sample format.
    struct StreamFormat {
        uint32_t width = 0, height = 0;            // visible
        uint32_t codedWidth = 0, codedHeight = 0;
        uint32_t chromaFormat = 1;                 // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
        uint32_t bitDepth = 8;
    };
    // What libavcodec makes of the stream that `data` (parameter sets and a
    // first picture) starts; false when it cannot tell.
    static bool probe(bool hevc, const uint8_t* data, size_t size, StreamFormat* out);

private:
    RealDecoder() = default;
    void receive(std::vector<RealPicture>* out);
    struct Impl;
    Impl* m_impl = nullptr;
};

}  // namespace mfxsim

// Bitstreams of the NVENC stand-in: synthetic access units in NVENC's byte
// layout, the re-framing of real encoder output into that layout, and the
// real encoder over libavcodec (libx264 / libx265).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "nvenc/nvenc_sim_control.h"

namespace nvsim {

enum class Codec { H264, HEVC };

// What one coded picture carries.
struct PictureInfo {
    uint32_t frameIdx = 0;
    uint64_t timestamp = 0;
    int pictureType = NV_ENC_PIC_TYPE_P;   // NV_ENC_PIC_TYPE_*
    bool longTermMark = false;
    uint32_t checksum = 0;
    uint32_t width = 0, height = 0;
};

uint32_t pictureChecksum(const uint8_t* luma, uint32_t lumaPitch, const uint8_t* chroma, uint32_t chromaPitch,
                         uint32_t width, uint32_t height);

std::vector<uint8_t> syntheticAccessUnit(Codec codec, const PictureInfo& picture,
                                         const HwSimNvencSyntheticOptions& options);

// Splits an Annex B stream and writes every unit but SEI behind a 4-byte
// start code. *idr tells whether an IDR slice was among them.
std::vector<uint8_t> reframe(Codec codec, const uint8_t* data, size_t size, bool* idr);

// One libavcodec encoder session (libx264 or libx265), fed NV12 pictures.
// One encoder is used by one thread at a time (its stand-in session's lock);
// encoders of different sessions run concurrently, their opening and closing
// serialised inside.
class RealEncoder {
public:
    static std::unique_ptr<RealEncoder> open(Codec codec, uint32_t width, uint32_t height, uint32_t fps,
                                             uint32_t gop, uint32_t bitrate, int constQp);
    virtual ~RealEncoder() = default;
    // Encodes one picture; out receives the re-framed access unit (maybe empty
    // if the encoder held it). False on an encoder error.
    virtual bool encode(const uint8_t* luma, uint32_t lumaPitch, const uint8_t* chroma, uint32_t chromaPitch,
                        bool forceIdr, int64_t pts, std::vector<uint8_t>* out, bool* idr) = 0;
};

}  // namespace nvsim

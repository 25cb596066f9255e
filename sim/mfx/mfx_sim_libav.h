// Real bitstreams for the stand-in Media SDK runtime: libavcodec's libx264 /
// libx265 encode the submitted pictures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mfxsim {

struct RealEncoderConfig {
    bool hevc = false;
    uint32_t width = 0, height = 0;        // picture size (even)
    uint32_t fpsNum = 30, fpsDen = 1;
    uint32_t gopSize = 0;                  // 0: one key picture only
    uint32_t bFrames = 0;
    uint64_t bitRate = 0;                  // bit/s; 0: constant QP
    int qp = 26;                           // used when bitRate is 0
};

struct RealPacket {
    std::vector<uint8_t> data;
    int64_t pts = 0;                       // the sequence number given with the picture
    bool key = false;
    char type = 'P';                       // 'I', 'P' or 'B'
    bool reference = true;
    int qp = 0;
};

class RealEncoder {
public:
    ~RealEncoder();
    // Opens the encoder; false with `error` set when libavcodec cannot.
    static std::unique_ptr<RealEncoder> open(const RealEncoderConfig& config, std::string* error);

    // Encodes one NV12 picture of the configured size; the packets it
    // finishes are appended to `out`.
    bool encode(const uint8_t* y, size_t yPitch, const uint8_t* uv, size_t uvPitch, int64_t pts,
                bool forceKey, std::vector<RealPacket>* out);
    // Drains every picture still inside; the encoder is finished afterwards.
    bool flush(std::vector<RealPacket>* out);
    bool finished() const { return m_finished; }

    // Parameter sets (NAL units with a four-byte start code) of the stream.
    const std::vector<uint8_t>& vps() const { return m_vps; }
    const std::vector<uint8_t>& sps() const { return m_sps; }
    const std::vector<uint8_t>& pps() const { return m_pps; }

private:
    RealEncoder() = default;
    bool receive(std::vector<RealPacket>* out);

    struct Impl;
    Impl* m_impl = nullptr;
    bool m_hevc = false;
    bool m_finished = false;
    std::vector<uint8_t> m_vps, m_sps, m_pps;
};

}  // namespace mfxsim

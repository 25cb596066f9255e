// Synthetic H.264 / HEVC access units of the stand-in Media SDK runtime: NAL
// templates whose slice carries the frame's order, type, pixel checksum and
// timestamp (layout in mfx_sim_control.h, read back by parseSyntheticSlice).
#pragma once

#include <cstdint>
#include <vector>

namespace mfxsim {

struct SyntheticFrameFields {
    uint32_t frameOrder = 0;
    uint16_t frameType = 0;     // MFX_FRAMETYPE_* of the picture
    uint64_t checksum = 0;
    uint64_t timeStamp = 0;
};

// Appends one NAL unit (four-byte start code, header bytes, the payload with
// emulation prevention applied, then the stop byte 0x80).
void appendNal(std::vector<uint8_t>& out, const std::vector<uint8_t>& header,
               const std::vector<uint8_t>& payload);

// Parameter-set templates for a picture of width x height. Each is a complete
// NAL unit with its four-byte start code.
std::vector<uint8_t> syntheticVps(uint32_t width, uint32_t height);                  // HEVC only
std::vector<uint8_t> syntheticSps(bool hevc, uint32_t width, uint32_t height);
std::vector<uint8_t> syntheticPps(bool hevc);

// One access unit: parameter sets first when the picture is an IDR.
std::vector<uint8_t> syntheticAccessUnit(bool hevc, uint32_t width, uint32_t height,
                                         const SyntheticFrameFields& fields);

}  // namespace mfxsim

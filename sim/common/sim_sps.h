// Sequence parameter sets of H.264 and HEVC read as a decoder reads them:
// coded size, visible size, chroma format and bit depths, with no picture
// needed. Header-only, standard library only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hwsim {

// The bits of one NAL unit's payload, emulation prevention bytes removed;
// reading past the end yields zeros and marks the reader.
class SpsBits {
public:
    SpsBits(const uint8_t* data, size_t size) {
        int zeros = 0;
        m_bytes.reserve(size);
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == 3 && zeros >= 2) {
                zeros = 0;
                continue;
            }
            zeros = data[i] == 0 ? zeros + 1 : 0;
            m_bytes.push_back(data[i]);
        }
    }
    uint32_t bit() {
        if (m_pos >= m_bytes.size() * 8) {
            m_overrun = true;
            return 0;
        }
        const uint32_t b = (m_bytes[m_pos / 8] >> (7 - m_pos % 8)) & 1u;
        ++m_pos;
        return b;
    }
    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    void skip(size_t n) {
        m_pos += n;
        if (m_pos > m_bytes.size() * 8) m_overrun = true;
    }
    // Exp-Golomb; codes longer than 32 bits mark the reader.
    uint32_t ue() {
        int zeros = 0;
        while (!bit()) {
            if (++zeros > 31 || m_overrun) {
                m_overrun = true;
                return 0;
            }
        }
        return zeros ? static_cast<uint32_t>((uint64_t(1) << zeros) - 1 + bits(zeros)) : 0;
    }
    int32_t se() {
        const uint32_t v = ue();
        return (v & 1) ? static_cast<int32_t>((v + 1) / 2) : -static_cast<int32_t>(v / 2);
    }
    bool ok() const { return !m_overrun; }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_pos = 0;
    bool m_overrun = false;
};

struct SpsInfo {
    uint32_t codedWidth = 0, codedHeight = 0;     // luma samples
    uint32_t width = 0, height = 0;               // visible (cropped)
    uint32_t cropLeft = 0, cropTop = 0;           // where the visible part starts
    uint32_t chromaFormat = 1;                    // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
    uint32_t bitDepthLuma = 8, bitDepthChroma = 8;
};

namespace spsdetail {

// Offsets in crop units; a window that leaves nothing is ignored, as
// decoders do.
inline void applyCrop(SpsInfo* s, uint32_t left, uint32_t right, uint32_t top, uint32_t bottom, uint32_t unitX,
                      uint32_t unitY) {
    const uint64_t cx = (uint64_t(left) + right) * unitX, cy = (uint64_t(top) + bottom) * unitY;
    const bool keepX = cx < s->codedWidth, keepY = cy < s->codedHeight;
    s->width = keepX ? static_cast<uint32_t>(s->codedWidth - cx) : s->codedWidth;
    s->height = keepY ? static_cast<uint32_t>(s->codedHeight - cy) : s->codedHeight;
    s->cropLeft = keepX ? left * unitX : 0;
    s->cropTop = keepY ? top * unitY : 0;
}

// A bound for the reader's arithmetic, far above any level's limit (the
// caller decides what it decodes).
constexpr uint32_t kMaxSide = 1u << 20;

}  // namespace spsdetail

// An H.264 SPS: `data` is the NAL unit from its header byte on. False when
// it is cut short or its values are out of range.
inline bool readH264Sps(const uint8_t* data, size_t size, SpsInfo* out) {
    if (size < 2) return false;
    SpsBits r(data + 1, size - 1);
    SpsInfo s;
    const uint32_t profile = r.bits(8);
    r.skip(16);                                       // constraint flags, level_idc
    if (r.ue() > 31) return false;                    // seq_parameter_set_id
    bool separatePlanes = false;
    static const uint32_t kHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    if (std::find(std::begin(kHighProfiles), std::end(kHighProfiles), profile) != std::end(kHighProfiles)) {
        s.chromaFormat = r.ue();
        if (s.chromaFormat > 3) return false;
        if (s.chromaFormat == 3) separatePlanes = r.bit() != 0;
        s.bitDepthLuma = r.ue() + 8;
        s.bitDepthChroma = r.ue() + 8;
        if (s.bitDepthLuma > 14 || s.bitDepthChroma > 14) return false;
        r.bit();                                      // qpprime_y_zero_transform_bypass_flag
        if (r.bit()) {                                // seq_scaling_matrix_present_flag
            for (int i = 0; i < (s.chromaFormat != 3 ? 8 : 12) && r.ok(); ++i) {
                if (!r.bit()) continue;
                int last = 8, next = 8;
                for (int j = 0; j < (i < 6 ? 16 : 64) && r.ok(); ++j) {
                    if (next) next = (last + r.se() + 256) % 256;
                    last = next ? next : last;
                }
            }
        }
    }
    if (r.ue() > 12) return false;                    // log2_max_frame_num_minus4
    const uint32_t pocType = r.ue();
    if (pocType == 0) {
        if (r.ue() > 12) return false;
    } else if (pocType == 1) {
        r.bit();
        r.se();
        r.se();
        const uint32_t cycle = r.ue();
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle && r.ok(); ++i) r.se();
    } else if (pocType != 2) {
        return false;
    }
    r.ue();                                           // max_num_ref_frames
    r.bit();                                          // gaps_in_frame_num_value_allowed_flag
    const uint32_t mbsWide = r.ue() + 1, unitsHigh = r.ue() + 1;
    const uint32_t frameMbsOnly = r.bit();
    if (!frameMbsOnly) r.bit();                       // mb_adaptive_frame_field_flag
    r.bit();                                          // direct_8x8_inference_flag
    const uint64_t w = uint64_t(mbsWide) * 16, h = uint64_t(unitsHigh) * 16 * (2 - frameMbsOnly);
    if (!r.ok() || w > spsdetail::kMaxSide || h > spsdetail::kMaxSide) return false;
    s.codedWidth = static_cast<uint32_t>(w);
    s.codedHeight = static_cast<uint32_t>(h);
    const uint32_t cf = separatePlanes ? 0 : s.chromaFormat;
    const uint32_t unitX = (cf == 1 || cf == 2) ? 2 : 1;
    const uint32_t unitY = (cf == 1 ? 2 : 1) * (2 - frameMbsOnly);
    uint32_t crop[4] = {0, 0, 0, 0};
    if (r.bit())
        for (uint32_t& c : crop) c = r.ue();
    if (!r.ok()) return false;
    spsdetail::applyCrop(&s, crop[0], crop[1], crop[2], crop[3], unitX, unitY);
    *out = s;
    return true;
}

// An HEVC SPS: `data` is the NAL unit from its 2-byte header on.
inline bool readHevcSps(const uint8_t* data, size_t size, SpsInfo* out) {
    if (size < 3) return false;
    SpsBits r(data + 2, size - 2);
    SpsInfo s;
    r.skip(4);                                        // sps_video_parameter_set_id
    const uint32_t subLayers = r.bits(3);             // sps_max_sub_layers_minus1
    if (subLayers > 6) return false;
    r.skip(1);                                        // temporal_id_nesting
    r.skip(88);                                       // general profile
    r.skip(8);                                        // general_level_idc
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (uint32_t i = 0; i < subLayers; ++i) {
        profilePresent[i] = r.bit() != 0;
        levelPresent[i] = r.bit() != 0;
    }
    if (subLayers > 0) r.skip(2 * (8 - subLayers));
    for (uint32_t i = 0; i < subLayers; ++i) {
        if (profilePresent[i]) r.skip(88);
        if (levelPresent[i]) r.skip(8);
    }
    if (r.ue() > 15) return false;                    // sps_seq_parameter_set_id
    s.chromaFormat = r.ue();
    if (s.chromaFormat > 3) return false;
    bool separatePlanes = false;
    if (s.chromaFormat == 3) separatePlanes = r.bit() != 0;
    s.codedWidth = r.ue();
    s.codedHeight = r.ue();
    if (!r.ok() || !s.codedWidth || !s.codedHeight || s.codedWidth > spsdetail::kMaxSide ||
        s.codedHeight > spsdetail::kMaxSide)
        return false;
    const uint32_t cf = separatePlanes ? 0 : s.chromaFormat;
    const uint32_t unitX = (cf == 1 || cf == 2) ? 2 : 1, unitY = cf == 1 ? 2 : 1;
    uint32_t crop[4] = {0, 0, 0, 0};
    if (r.bit())
        for (uint32_t& c : crop) c = r.ue();
    s.bitDepthLuma = r.ue() + 8;
    s.bitDepthChroma = r.ue() + 8;
    if (!r.ok() || s.bitDepthLuma > 16 || s.bitDepthChroma > 16) return false;
    spsdetail::applyCrop(&s, crop[0], crop[1], crop[2], crop[3], unitX, unitY);
    *out = s;
    return true;
}

}  // namespace hwsim

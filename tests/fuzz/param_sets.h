// H.264 and HEVC parameter sets written from a few numbers, for the decoder
// fuzz target's dictionary and its mutator: sizes, levels, bit depths, chroma
// formats and reference counts at and beyond what decoders accept.
#pragma once

#include <cstdint>
#include <vector>

namespace hwfuzz {

struct ParamSetShape {
    bool hevc;
    uint32_t width, height;   // luma samples (H.264: rounded up to macroblocks, the rest cropped)
    uint32_t level;           // level_idc as coded (H.264 51 = 5.1; HEVC 153 = 5.1)
    uint32_t bitDepth;        // luma and chroma
    uint32_t chromaFormat;    // chroma_format_idc: 0 mono, 1 4:2:0, 2 4:2:2, 3 4:4:4
    uint32_t refs;            // H.264 max_num_ref_frames; HEVC max_dec_pic_buffering_minus1
    uint32_t id;              // parameter-set id of every set written
};

// Annex B parameter sets with four-byte start codes: SPS and PPS for H.264,
// VPS, SPS and PPS for HEVC.
std::vector<uint8_t> WriteParamSets(const ParamSetShape& shape);

// The table the dictionary and the mutator draw from.
const std::vector<ParamSetShape>& ExtremeParamSets();

}  // namespace hwfuzz

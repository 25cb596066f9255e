/*
 * Writes H.264 and HEVC parameter sets bit by bit from a ParamSetShape and holds the table of
 * extreme shapes. WriteParamSets picks the codec's writer, which fills a fresh BitWriter for each
 * parameter set and hands the finished payload to appendNal. Fields carry no names in the stream,
 * so the order of the write calls is the format: one call moved, added or left out shifts
 * everything after it. Shape values are mostly written as given, even where the standard forbids
 * them.
 */
#include "param_sets.h"

namespace hwfuzz {
namespace {

// Packs bits, highest first, into bytes. m_cur collects the bits of the unfinished byte and m_used
// counts them, staying within 0 to 7 between calls. One writer serves one NAL payload.
class BitWriter {
public:
    // Writes the low count bits of value, so larger values lose their upper bits; a count of 0, as
    // ue(0) passes, writes nothing.
    void bits(uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bit(static_cast<unsigned>((value >> i) & 1));
    }
    void bit(unsigned b) {
        m_cur = static_cast<uint8_t>((m_cur << 1) | (b & 1));
        if (++m_used == 8) flush();
    }
    void ue(uint64_t v) {   // Exp-Golomb, unsigned
        // The code is v + 1 in binary, preceded by one zero for each bit after its first. For v =
        // 4, x is 101, n is 2 and the output is 00101; v = 0 gives a single 1.
        const uint64_t x = v + 1;
        int n = 0;
        while ((x >> n) > 1) ++n;
        bits(0, n);
        bits(x, n + 1);
    }
    // Maps signed to unsigned by turns: 0, 1, -1, 2 become 0, 1, 2, 3.
    void se(int64_t v) { ue(v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v)); }
    // rbsp_trailing_bits, then the bytes.
    std::vector<uint8_t> finish() {
        // The stop bit is written even when the payload already ends on a byte boundary, which
        // then adds a byte 0x80. A reader finds the payload's end by this bit.
        bit(1);
        while (m_used) bit(0);
        return m_bytes;
    }

private:
    void flush() {
        m_bytes.push_back(m_cur);
        m_cur = 0;
        m_used = 0;
    }
    std::vector<uint8_t> m_bytes;
    uint8_t m_cur = 0;
    int m_used = 0;
};

// Start code, header bytes, payload with emulation prevention.
void appendNal(std::vector<uint8_t>& out, std::initializer_list<uint8_t> header, const std::vector<uint8_t>& rbsp) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), header);
    // The count can start at zero after the header, as the headers passed here end in a nonzero
    // byte.
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // Two zeros followed by a byte of 0 to 3 could be read as a start code, so a 3 goes
        // between: 00 00 01 becomes 00 00 03 01. The count restarts, and the byte itself is then
        // counted if it is zero.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

// Appends an SPS and then a PPS that refers to it. bitDepth must be at least 8, since bitDepth - 8
// is coded unsigned.
void h264(const ParamSetShape& s, std::vector<uint8_t>& out) {
    const bool high = s.bitDepth != 8 || s.chromaFormat != 1;
    // All four profiles carry the chroma format and bit depth fields written below; with a profile
    // such as Main (77) a decoder would not expect them. 8-bit 4:2:0 gives 100, 10-bit 4:2:0 gives
    // 110, and 14-bit 4:4:4 gives 244.
    const uint32_t profile = !high ? 100 : s.chromaFormat == 3 || s.bitDepth > 10 ? 244 : s.chromaFormat == 2 ? 122 : 110;
    // The size is coded in 16x16 macroblocks, rounded up: a height of 1080 takes 68 rows, or 1088
    // lines.
    const uint32_t mbW = (s.width + 15) / 16, mbH = (s.height + 15) / 16;
    BitWriter sps;
    sps.bits(profile, 8);
    sps.bits(0, 8);   // constraint flags, reserved
    sps.bits(s.level, 8);
    sps.ue(s.id);
    sps.ue(s.chromaFormat);
    if (s.chromaFormat == 3) sps.bit(0);   // separate_colour_plane_flag
    sps.ue(s.bitDepth - 8);
    sps.ue(s.bitDepth - 8);
    sps.bit(0);   // qpprime_y_zero_transform_bypass_flag
    sps.bit(0);   // seq_scaling_matrix_present_flag
    sps.ue(4);    // log2_max_frame_num_minus4
    sps.ue(0);    // pic_order_cnt_type
    sps.ue(4);    // log2_max_pic_order_cnt_lsb_minus4
    sps.ue(s.refs);
    sps.bit(0);   // gaps_in_frame_num_value_allowed_flag
    // The guard keeps a zero size from wrapping around in the subtraction.
    sps.ue(mbW ? mbW - 1 : 0);
    sps.ue(mbH ? mbH - 1 : 0);
    // With frames only, the height counts plain macroblock rows and the vertical crop unit is not
    // doubled.
    sps.bit(1);   // frame_mbs_only_flag
    sps.bit(1);   // direct_8x8_inference_flag
    // Cropping is counted in chroma samples where chroma is subsampled. 1920x1080 in 4:2:0 has 8
    // surplus lines, so bottom is 8 / 2 = 4.
    const uint32_t cropX = s.chromaFormat == 3 || s.chromaFormat == 0 ? 1 : 2;
    const uint32_t cropY = s.chromaFormat == 1 ? 2 : 1;
    const uint32_t right = (mbW * 16 - s.width) / cropX, bottom = (mbH * 16 - s.height) / cropY;
    sps.bit(right || bottom ? 1 : 0);
    if (right || bottom) {
        // Offsets go left, right, top, bottom; the padding is all on the right and bottom.
        sps.ue(0);
        sps.ue(right);
        sps.ue(0);
        sps.ue(bottom);
    }
    sps.bit(0);   // vui_parameters_present_flag
    appendNal(out, {0x67}, sps.finish());

    BitWriter pps;
    // First the PPS's own id, then the id of the SPS it uses; both equal s.id, so the pair belongs
    // together.
    pps.ue(s.id);
    pps.ue(s.id);
    pps.bit(1);   // entropy_coding_mode_flag
    pps.bit(0);   // bottom_field_pic_order_in_frame_present_flag
    pps.ue(0);    // num_slice_groups_minus1
    // Default number of active references minus one; zero refs must not wrap.
    pps.ue(s.refs ? s.refs - 1 : 0);
    pps.ue(0);
    pps.bit(0);   // weighted_pred_flag
    pps.bits(0, 2);
    pps.se(0);    // pic_init_qp_minus26
    pps.se(0);
    pps.se(0);    // chroma_qp_index_offset
    pps.bit(1);   // deblocking_filter_control_present_flag
    pps.bit(0);
    pps.bit(0);
    appendNal(out, {0x68}, pps.finish());
}

void profileTierLevel(BitWriter& w, const ParamSetShape& s) {
    // 1 is Main, 2 is Main 10 and 4 the range extensions, which take everything else, such as
    // 12-bit 4:2:0 or 8-bit 4:4:4.
    const uint32_t profile = s.bitDepth == 8 && s.chromaFormat == 1 ? 1 : s.bitDepth <= 10 && s.chromaFormat == 1 ? 2 : 4;
    w.bits(0, 2);   // general_profile_space
    w.bit(0);       // general_tier_flag
    w.bits(profile, 5);
    // Flag 0 is the topmost of the 32 bits, so profile 1 sets bit 30.
    w.bits(1u << (31 - profile), 32);   // general_profile_compatibility_flag[profile]
    w.bit(1);       // progressive_source_flag
    w.bit(0);
    w.bit(0);
    w.bit(1);       // frame_only_constraint_flag
    w.bits(0, 44);
    // The structure ends here, after 96 bits, only because both callers announce a single
    // sub-layer.
    w.bits(s.level, 8);
}

void hevc(const ParamSetShape& s, std::vector<uint8_t>& out) {
    BitWriter vps;
    // The VPS id field has four bits; the SPS below applies the same mask, so its reference
    // matches.
    vps.bits(s.id & 15, 4);
    vps.bit(1);
    vps.bit(1);
    vps.bits(0, 6);   // vps_max_layers_minus1
    vps.bits(0, 3);   // vps_max_sub_layers_minus1
    vps.bit(1);       // vps_temporal_id_nesting_flag
    // Reserved bits that the standard fixes at all ones.
    vps.bits(0xFFFF, 16);
    profileTierLevel(vps, s);
    vps.bit(1);       // vps_sub_layer_ordering_info_present_flag
    // Coded as the picture buffer size minus one, so refs = 4 asks for five pictures. The SPS
    // repeats the value.
    vps.ue(s.refs);
    vps.ue(0);
    vps.ue(0);
    vps.bits(0, 6);   // vps_max_layer_id
    vps.ue(0);        // vps_num_layer_sets_minus1
    vps.bit(0);       // vps_timing_info_present_flag
    vps.bit(0);       // vps_extension_flag
    appendNal(out, {0x40, 0x01}, vps.finish());

    BitWriter sps;
    sps.bits(s.id & 15, 4);
    sps.bits(0, 3);   // sps_max_sub_layers_minus1
    sps.bit(1);
    profileTierLevel(sps, s);
    sps.ue(s.id);
    sps.ue(s.chromaFormat);
    if (s.chromaFormat == 3) sps.bit(0);
    // 66x34 becomes 72x40 with right and bottom offsets of 3 each; 1080 is a multiple of 8 and
    // needs no cropping, unlike in H.264.
    const uint32_t w = (s.width + 7) / 8 * 8, h = (s.height + 7) / 8 * 8;   // multiples of the 8x8 coding block
    sps.ue(w);
    sps.ue(h);
    // 4:2:2 halves the chroma width only, so its vertical unit stays 1.
    const uint32_t sx = s.chromaFormat == 1 || s.chromaFormat == 2 ? 2 : 1, sy = s.chromaFormat == 1 ? 2 : 1;
    const uint32_t right = (w - s.width) / sx, bottom = (h - s.height) / sy;
    sps.bit(right || bottom ? 1 : 0);
    if (right || bottom) {
        sps.ue(0);
        sps.ue(right);
        sps.ue(0);
        sps.ue(bottom);
    }
    sps.ue(s.bitDepth - 8);
    sps.ue(s.bitDepth - 8);
    sps.ue(4);        // log2_max_pic_order_cnt_lsb_minus4
    sps.bit(1);       // sps_sub_layer_ordering_info_present_flag
    sps.ue(s.refs);
    sps.ue(0);
    sps.ue(0);
    sps.ue(0);        // log2_min_luma_coding_block_size_minus3
    // The smallest block is 8, and 8 << 3 gives the 64.
    sps.ue(3);        // log2_diff_max_min_luma_coding_block_size (64x64)
    sps.ue(0);        // log2_min_luma_transform_block_size_minus2
    sps.ue(3);
    sps.ue(1);        // max_transform_hierarchy_depth_inter
    sps.ue(1);
    sps.bit(0);       // scaling_list_enabled_flag
    sps.bit(0);       // amp_enabled_flag
    sps.bit(1);       // sample_adaptive_offset_enabled_flag
    sps.bit(0);       // pcm_enabled_flag
    // With no sets here, a non-IDR slice has to carry its own reference picture set.
    sps.ue(0);        // num_short_term_ref_pic_sets
    sps.bit(0);       // long_term_ref_pics_present_flag
    sps.bit(1);       // sps_temporal_mvp_enabled_flag
    sps.bit(1);       // strong_intra_smoothing_enabled_flag
    sps.bit(0);       // vui_parameters_present_flag
    sps.bit(0);       // sps_extension_present_flag
    appendNal(out, {0x42, 0x01}, sps.finish());

    BitWriter pps;
    pps.ue(s.id);
    pps.ue(s.id);
    pps.bit(0);       // dependent_slice_segments_enabled_flag
    pps.bit(0);       // output_flag_present_flag
    pps.bits(0, 3);   // num_extra_slice_header_bits
    pps.bit(0);       // sign_data_hiding_enabled_flag
    pps.bit(0);       // cabac_init_present_flag
    pps.ue(0);
    pps.ue(0);
    pps.se(0);        // init_qp_minus26
    pps.bit(0);       // constrained_intra_pred_flag
    pps.bit(0);       // transform_skip_enabled_flag
    pps.bit(0);       // cu_qp_delta_enabled_flag
    pps.se(0);
    pps.se(0);
    pps.bit(0);       // pps_slice_chroma_qp_offsets_present_flag
    pps.bit(0);       // weighted_pred_flag
    pps.bit(0);       // weighted_bipred_flag
    pps.bit(0);       // transquant_bypass_enabled_flag
    pps.bit(0);       // tiles_enabled_flag
    pps.bit(0);       // entropy_coding_sync_enabled_flag
    pps.bit(1);       // pps_loop_filter_across_slices_enabled_flag
    pps.bit(0);       // deblocking_filter_control_present_flag
    pps.bit(0);       // pps_scaling_list_data_present_flag
    pps.bit(0);       // lists_modification_present_flag
    pps.ue(0);        // log2_parallel_merge_level_minus2
    pps.bit(0);       // slice_segment_header_extension_present_flag
    pps.bit(0);       // pps_extension_present_flag
    appendNal(out, {0x44, 0x01}, pps.finish());
}

}  // namespace

std::vector<uint8_t> WriteParamSets(const ParamSetShape& shape) {
    std::vector<uint8_t> out;
    if (shape.hevc) hevc(shape, out);
    else h264(shape, out);
    return out;
}

const std::vector<ParamSetShape>& ExtremeParamSets() {
    // Columns are hevc, width, height, level, bitDepth, chromaFormat, refs and id. Level is the
    // raw coded value, with a different scale per codec: level 5.1 is 51 in H.264, ten times the
    // number, and 153 in HEVC, thirty times.
    static const std::vector<ParamSetShape> table = {
        // H.264: tiny, odd, common, at and beyond the largest sizes and levels.
        {false, 16, 16, 10, 8, 1, 1, 0},
        {false, 2, 2, 9, 8, 1, 1, 0},
        {false, 98, 66, 30, 8, 1, 4, 0},
        {false, 1920, 1080, 40, 8, 1, 4, 0},
        {false, 4096, 2304, 51, 8, 1, 16, 0},
        {false, 4096, 4096, 52, 8, 1, 16, 0},
        {false, 8192, 4320, 62, 8, 1, 16, 0},
        {false, 16384, 16384, 62, 8, 1, 16, 0},
        {false, 65520, 16, 255, 8, 1, 1, 0},
        {false, 16, 65520, 0, 8, 1, 1, 0},
        {false, 320, 240, 30, 8, 1, 32, 0},
        {false, 320, 240, 30, 10, 1, 2, 0},
        {false, 320, 240, 30, 14, 3, 2, 0},
        {false, 320, 240, 30, 8, 0, 2, 0},
        {false, 320, 240, 30, 8, 2, 2, 0},
        {false, 320, 240, 30, 8, 1, 2, 31},
        // HEVC: the same, and 12- and 16-bit samples.
        {true, 8, 8, 30, 8, 1, 0, 0},
        {true, 66, 34, 60, 8, 1, 4, 0},
        {true, 1920, 1080, 120, 8, 1, 4, 0},
        {true, 4096, 2176, 153, 8, 1, 6, 0},
        {true, 8192, 4320, 186, 8, 1, 6, 0},
        {true, 8192, 8192, 255, 8, 1, 15, 0},
        {true, 16888, 16888, 255, 8, 1, 15, 0},
        {true, 65528, 8, 0, 8, 1, 0, 0},
        {true, 320, 240, 93, 10, 1, 4, 0},
        {true, 320, 240, 93, 12, 1, 4, 0},
        {true, 320, 240, 93, 16, 1, 4, 0},
        {true, 320, 240, 93, 8, 3, 4, 0},
        {true, 320, 240, 93, 10, 2, 4, 0},
        {true, 320, 240, 93, 8, 0, 4, 0},
        {true, 320, 240, 93, 8, 1, 16, 15},
    };
    return table;
}

}  // namespace hwfuzz

/*
 * Builds Annex B access units byte by byte, with no real encoding. Payloads are serialised
 * big-endian, then each passes through appendNal, which frames and escapes it. syntheticAccessUnit
 * joins the results in decoding order, parameter sets before the slice that follows them. The
 * functions keep no state between calls.
 */
#include "mfx/mfx_sim_bitstream.h"

#include <mfx/mfxstructures.h>

namespace mfxsim {

namespace {

// Bits above the requested byte count are dropped: 1920 in two bytes gives 07 80, while 65536
// would give 00 00.
void putBE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> sizePayload(const char* tag, uint32_t width, uint32_t height) {
    std::vector<uint8_t> p(tag, tag + 4);
    putBE(p, width, 2);
    putBE(p, height, 2);
    return p;
}

}  // namespace

void appendNal(std::vector<uint8_t>& out, const std::vector<uint8_t>& header,
               const std::vector<uint8_t>& payload) {
    static const uint8_t startCode[4] = {0, 0, 0, 1};
    out.insert(out.end(), startCode, startCode + 4);
    out.insert(out.end(), header.begin(), header.end());
    // Counting starts after the header, which works because every header built here ends in a
    // nonzero byte.
    int zeros = 0;
    for (uint8_t b : payload) {
        // Keeps start codes from appearing inside the payload: frame order 1, bytes 00 00 00 01,
        // becomes 00 00 03 00 01.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = (b == 0) ? zeros + 1 : 0;
    }
    // Being nonzero, this byte protects trailing payload zeros, which forEachNal would otherwise
    // trim.
    out.push_back(0x80);
}

std::vector<uint8_t> syntheticVps(uint32_t width, uint32_t height) {
    std::vector<uint8_t> out;
    appendNal(out, {32 << 1, 1}, sizePayload("SVPS", width, height));
    return out;
}

std::vector<uint8_t> syntheticSps(bool hevc, uint32_t width, uint32_t height) {
    std::vector<uint8_t> out;
    if (hevc)
        appendNal(out, {33 << 1, 1}, sizePayload("SSPS", width, height));
    else
        appendNal(out, {0x67, 100, 0, 52}, sizePayload("SSPS", width, height));
    return out;
}

std::vector<uint8_t> syntheticPps(bool hevc) {
    std::vector<uint8_t> out;
    const std::vector<uint8_t> body = {'S', 'P', 'P', 'S'};
    if (hevc)
        appendNal(out, {34 << 1, 1}, body);
    else
        appendNal(out, {0x68}, body);
    return out;
}

std::vector<uint8_t> syntheticAccessUnit(bool hevc, uint32_t width, uint32_t height,
                                         const SyntheticFrameFields& f) {
    const bool idr = (f.frameType & MFX_FRAMETYPE_IDR) != 0;
    const bool ref = (f.frameType & MFX_FRAMETYPE_REF) != 0;
    std::vector<uint8_t> out;
    if (idr) {
        if (hevc) {
            std::vector<uint8_t> vps = syntheticVps(width, height);
            out.insert(out.end(), vps.begin(), vps.end());
        }
        std::vector<uint8_t> sps = syntheticSps(hevc, width, height);
        std::vector<uint8_t> pps = syntheticPps(hevc);
        out.insert(out.end(), sps.begin(), sps.end());
        out.insert(out.end(), pps.begin(), pps.end());
    }
    // parseSyntheticSlice reads these 22 bytes after the marker at fixed offsets 0, 4, 6 and 14,
    // so order and widths must match it.
    std::vector<uint8_t> payload = {'M', 'F', 'X', 'S'};
    putBE(payload, f.frameOrder, 4);
    putBE(payload, f.frameType, 2);
    putBE(payload, f.checksum, 8);
    putBE(payload, f.timeStamp, 8);
    std::vector<uint8_t> header;
    if (hevc) {
        int type = idr ? 19 : (ref ? 1 : 0);  // IDR_W_RADL, TRAIL_R, TRAIL_N
        header = {static_cast<uint8_t>(type << 1), 1};
    } else {
        int refIdc = idr ? 3 : (ref ? 2 : 0);
        // Gives 0x65 for IDR, 0x41 for another reference picture and 0x01 for a non-reference one.
        header = {static_cast<uint8_t>((refIdc << 5) | (idr ? 5 : 1))};
    }
    appendNal(out, header, payload);
    return out;
}

}  // namespace mfxsim

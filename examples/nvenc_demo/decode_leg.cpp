/*
 * Decodes an H.264 file twice and compares the results picture by picture. accessUnits cuts the
 * file into packets; libavcodec decodes that list to give the reference, then the same list goes
 * through the library's decoder, whose callback onFrame appends copies to a Received reached
 * through userContext. An empty packet after the last unit ends the stream, and the decoder is
 * released before Received is read. Pictures are matched by index, which relies on decode order
 * being display order.
 */
#include "decode_leg.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "demo_support.h"
#include "hwvideo/hwvideo.h"

namespace {

using demo::Bytes;

// Splits an H.264 Annex B stream into access units: a new one begins with an
// access unit delimiter, SEI, SPS or PPS after a slice, or with a slice whose
// first_mb_in_slice is 0 after another slice.
std::vector<Bytes> accessUnits(const Bytes& s) {
    std::vector<size_t> starts;   // positions of the start codes (first zero byte)
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A zero before 00 00 01 belongs to a four-byte start code; taking it here keeps it
            // off the end of the previous NAL unit.
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<Bytes> units;
    Bytes current;
    bool haveSlice = false;
    for (size_t n = 0; n < starts.size(); ++n) {
        const size_t begin = starts[n];
        const size_t end = n + 1 < starts.size() ? starts[n + 1] : s.size();
        // Start codes are three or four bytes long, so the scan looks for the 1. For 00 00 00 01
        // 67 it steps from begin + 2 to begin + 3, header lands on 0x67, and the type is 0x67 &
        // 0x1F = 7, an SPS.
        size_t header = begin + 2;
        while (header < end && s[header] != 1) ++header;
        ++header;
        if (header >= end) continue;
        const int type = s[header] & 0x1F;
        const bool slice = type >= 1 && type <= 5;
        // first_mb_in_slice is Exp-Golomb coded, where 0 is the single bit 1, so the top bit after
        // the NAL header marks a picture's first slice.
        const bool firstSlice = slice && header + 1 < end && (s[header + 1] & 0x80);
        const bool opensUnit = type == 9 || type == 6 || type == 7 || type == 8 || firstSlice;
        // Without a slice so far, parameter sets and SEI stay with the picture they precede: SPS,
        // PPS, IDR, P gives {SPS, PPS, IDR} and {P}.
        if (haveSlice && opensUnit) {
            units.push_back(std::move(current));
            current.clear();
            haveSlice = false;
        }
        current.insert(current.end(), s.begin() + static_cast<long>(begin), s.begin() + static_cast<long>(end));
        haveSlice = haveSlice || slice;
    }
    if (!current.empty()) units.push_back(std::move(current));
    return units;
}

struct Received {
    std::vector<Bytes> pictures;
    std::vector<int64_t> timestamps;
    int width = 0, height = 0, stride = 0;
    bool sizesAgree = true;
};

int onFrame(const HwDecodedFrame* frame) {
    Received* r = static_cast<Received*>(frame->userContext);
    r->pictures.emplace_back(frame->data, frame->data + frame->size);
    r->timestamps.push_back(frame->timestamp);
    // The first picture sets the size that later ones must match. An I420 picture has width *
    // height * 3 / 2 bytes, so 1280x720 needs 1382400.
    if (r->pictures.size() == 1) {
        r->width = frame->width;
        r->height = frame->height;
        r->stride = frame->stride;
    }
    r->sizesAgree = r->sizesAgree && frame->width == r->width && frame->height == r->height &&
                    frame->size == frame->width * frame->height * 3 / 2;
    return 0;
}

// Multiplying before dividing keeps rounding from adding up: unit 1 gives 33 ms and unit 30
// exactly 1000.
int64_t timestampOf(size_t unit) { return static_cast<int64_t>(unit) * 1000 / demo::kFrameRate; }

}  // namespace

bool runNvidiaDecodingLeg(const std::string& annexBPath) {
    std::printf("\nDecoding %s through HwCreateVideoDecoder(1)\n", annexBPath.c_str());
    std::ifstream in(annexBPath, std::ios::binary);
    const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<Bytes> units = accessUnits(stream);
    const std::vector<demo::DecodedPicture> reference = demo::decodeAll(false, units);
    const int refWidth = reference.empty() ? 0 : reference.back().width;
    const int refHeight = reference.empty() ? 0 : reference.back().height;

    Received received;
    HwVideoDecoder* decoder = nullptr;
    if (HwCreateVideoDecoder(HW_NVIDIA_H264, &decoder) != HW_RET_OK) {
        std::printf("HwCreateVideoDecoder(1) failed\n");
        return false;
    }
    HwVideoDecoderConfig config;
    std::memset(&config, 0, sizeof config);
    config.codecType = HW_NVIDIA_H264;
    config.userContext = &received;
    config.onFrame = onFrame;
    bool ok = decoder->init(&config);
    if (!ok) std::printf("init failed (is the NVCUVID stand-in on the loader path?)\n");
    size_t failedPackets = 0;
    // A refused packet is counted and the loop goes on; after a failed init nothing is sent, but
    // the summary is still printed.
    for (size_t i = 0; ok && i < units.size(); ++i) {
        HwDecoderPacket packet;
        std::memset(&packet, 0, sizeof packet);
        packet.data = units[i].data();
        packet.size = static_cast<int32_t>(units[i].size());
        packet.timestamp = timestampOf(i);
        if (!decoder->decode(&packet)) ++failedPackets;
    }
    if (ok) {
        HwDecoderPacket end;
        std::memset(&end, 0, sizeof end);   // no data: the end of the stream
        if (!decoder->decode(&end)) ++failedPackets;
    }
    HwReleaseVideoDecoder(decoder);

    size_t identical = 0, inTime = 0;
    for (size_t i = 0; i < received.pictures.size(); ++i) {
        if (i < reference.size() && received.pictures[i] == reference[i].i420) ++identical;
        if (received.timestamps[i] == timestampOf(i)) ++inTime;   // no B-frames: display order is decode order
    }
    std::printf("%zu access units, %zu failed; %zu pictures of %dx%d (stride %d), libavcodec %zu of %dx%d\n",
                units.size(), failedPackets, received.pictures.size(), received.width, received.height,
                received.stride, reference.size(), refWidth, refHeight);
    // The reference must not be empty, or two decodes without pictures would count as equal.
    const bool same = ok && failedPackets == 0 && received.sizesAgree && !reference.empty() &&
                      received.pictures.size() == reference.size() && identical == reference.size() &&
                      inTime == received.pictures.size();
    std::printf("I420 pictures identical to libavcodec's decode: %zu of %zu; timestamps returned: %zu of %zu: %s\n",
                identical, reference.size(), inTime, received.pictures.size(), same ? "IDENTICAL" : "DIFFERENT");
    return same;
}

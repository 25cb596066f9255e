// Example host for the NVIDIA H.264 encoder.
//
// Encodes a generated moving test pattern through HwCreateVideoEncoder(1),
// writes the Annex B stream to a file that ffprobe and ffplay read, decodes it
// back with libavcodec and prints a per-frame and an overall summary (frame
// types, sizes, pts/dts, PSNR against the input). Then it runs the same encode
// with length-prefixed output and shows that the stream rebuilt from getSps,
// getPps and the length-prefixed units decodes to the same pictures, and
// decodes the written stream through HwCreateVideoDecoder(1) (decode_leg.h).
//
// Usage: nvenc_demo [output.h264] [frames]
// On a machine without a GPU run it with the NVENC stand-in on the loader
// path (scripts/demo.sh does that); the stand-in is switched to its real
// codec mode here so that the stream carries real pictures.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decode_leg.h"
#include "demo_support.h"
#include "hwvideo/hwvideo.h"
#include "intel_leg.h"
#include "nvenc/nvenc_sim_control.h"  // the stand-in device: real-codec mode
#include "nvenc_demo_hevc.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using namespace demo;

constexpr uint64_t kUserDataBase = 0xD0000000u;

struct Run {
    std::vector<EncodedUnit> units;
    Bytes sps, pps;
    bool ok = false;
};

Run encode(int frames, bool lengthPrefixed) {
    Run run;
    HwVideoEncoderConfig config = encoderConfig(2, 4000000);  // constant bit rate
    config.lengthPrefixed = lengthPrefixed ? 1 : 0;
    Encoder encoder = startEncoder(HW_NVIDIA_H264, config);
    if (!encoder) return run;
    std::vector<int> acks;
    for (int i = 0; i < frames; ++i) {
        Picture picture = makePattern(i);
        HwRawFrame frame = rawFrame(picture, i, frames, kUserDataBase + static_cast<uint64_t>(i));
        // The receiver acknowledges every frame two frames later.
        acks.assign(1, i - 2);
        if (!encoder->addRawFrame(&frame, i >= 2 ? 1 : 0, i >= 2 ? acks.data() : nullptr, 0, 0)) {
            std::fprintf(stderr, "addRawFrame %d failed: %s\n", i, encoder->getLastError());
            return run;
        }
        takeOutputs(encoder.get(), run.units);
    }
    takeOutputs(encoder.get(), run.units);
    unsigned char buffer[1024];
    unsigned int size = encoder->getSps(buffer);
    run.sps.assign(buffer, buffer + size);
    size = encoder->getPps(buffer);
    run.pps.assign(buffer, buffer + size);
    encoder->endEncode();
    run.ok = true;
    return run;
}

// Rewrites a sequence of 4-byte big-endian lengths and NAL units as Annex B,
// leaving out the SPS and PPS units (the parameter sets are taken from
// getSps / getPps instead, as a container that stores them apart would).
bool lengthPrefixedToAnnexB(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, int& droppedSets) {
    size_t p = 0;
    while (p < in.size()) {
        if (in.size() - p < 4) return false;
        size_t length = (size_t(in[p]) << 24) | (size_t(in[p + 1]) << 16) | (size_t(in[p + 2]) << 8) | in[p + 3];
        p += 4;
        if (length == 0 || length > in.size() - p) return false;
        const int type = in[p] & 0x1f;
        if (type == 7 || type == 8) {
            ++droppedSets;
        } else {
            static const uint8_t kStart[4] = {0, 0, 0, 1};
            out.insert(out.end(), kStart, kStart + 4);
            out.insert(out.end(), in.begin() + static_cast<long>(p), in.begin() + static_cast<long>(p + length));
        }
        p += length;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "nvenc_demo.h264";
    const int frames = argc > 2 ? std::atoi(argv[2]) : 300;
    if (frames < 1) {
        std::fprintf(stderr, "frame count must be at least 1\n");
        return 2;
    }
    // The stand-in device encodes real pictures with libx264 in this mode.
    NvencSimControl& device = NvencSimControl::get();
    if (!device.ok()) {
        std::fprintf(stderr, "the NVENC stand-in (libnvidia-encode.so.1) is not on the loader path\n");
        return 1;
    }
    device.setMode(kHwSimNvencReal);
    av_log_set_level(AV_LOG_ERROR);  // libavcodec's statistics lines are not part of the summary

    std::printf("Encoding %d frames of %dx%d I420 at %d fps through HwCreateVideoEncoder(1)\n",
                frames, kWidth, kHeight, kFrameRate);
    Run annexB = encode(frames, false);
    if (!annexB.ok) return 1;

    size_t totalBytes = 0;
    if (!writeStream(path, annexB.units, &totalBytes)) return 1;

    AvDecoder decoder(false);
    if (!decoder.ok()) {
        std::fprintf(stderr, "cannot open the libavcodec H.264 decoder\n");
        return 1;
    }
    for (const EncodedUnit& unit : annexB.units) decoder.send(unit.bytes);
    decoder.flush();

    FrameTable table(false, kUserDataBase);
    table.printHeader();
    const size_t n = annexB.units.size();
    for (size_t i = 0; i < n; ++i) {
        const HwEncodedOutputFrame& r = annexB.units[i].record;
        const DecodedPicture* d = i < decoder.pictures().size() ? &decoder.pictures()[i] : nullptr;
        const bool decodedKey = d && d->keyFrame;
        const bool typeMatches = (r.frameType == HW_FRAME_IDR) == decodedKey &&
                                 (r.frameType != HW_FRAME_P || (d && d->pictType == 'P'));
        const double value = d ? picturePsnr(makePattern(static_cast<int>(i)), d->i420) : 0.0;
        table.add(i, n, r, d, typeMatches, value);
    }
    table.printSummary("Annex B stream", path, totalBytes, frames,
                       "SPS " + std::to_string(annexB.sps.size()) + " bytes, PPS " +
                           std::to_string(annexB.pps.size()) + " bytes",
                       decoder.pictures().size(), decoder.errors());
    bool good = decoder.pictures().size() == static_cast<size_t>(frames) && table.typeMismatches() == 0 &&
                decoder.errors() == 0 && table.userDataMismatches() == 0;

    std::printf("\nEncoding the same frames with lengthPrefixed set\n");
    Run prefixed = encode(frames, true);
    if (!prefixed.ok) return 1;
    std::vector<std::vector<uint8_t>> rebuilt;
    bool converted = !prefixed.sps.empty() && !prefixed.pps.empty();
    int droppedSets = 0;
    for (const EncodedUnit& unit : prefixed.units) {
        Bytes annexB;
        // Every IDR access unit gets the parameter sets the encoder hands out;
        // the units' own SPS and PPS are left out.
        if (unit.record.frameType == HW_FRAME_IDR) {
            annexB.insert(annexB.end(), prefixed.sps.begin(), prefixed.sps.end());
            annexB.insert(annexB.end(), prefixed.pps.begin(), prefixed.pps.end());
        }
        converted = lengthPrefixedToAnnexB(unit.bytes, annexB, droppedSets) && converted;
        rebuilt.push_back(std::move(annexB));
    }
    AvDecoder second(false);
    for (const Bytes& unit : rebuilt) second.send(unit);
    second.flush();
    size_t identical = 0;
    for (size_t i = 0; i < second.pictures().size() && i < decoder.pictures().size(); ++i) {
        if (second.pictures()[i].i420 == decoder.pictures()[i].i420) ++identical;
    }
    bool same = converted && second.errors() == 0 && second.pictures().size() == decoder.pictures().size() &&
                identical == decoder.pictures().size();
    std::printf("Length-prefixed: %zu access units rebuilt as Annex B with getSps (%zu bytes) and getPps "
                "(%zu bytes) before each IDR in place of the units' own %d parameter sets\n",
                prefixed.units.size(), prefixed.sps.size(), prefixed.pps.size(), droppedSets);
    std::printf("Rebuilt stream: %zu pictures decoded, %d decoder errors, %zu of %zu identical to the first "
                "stream: %s\n",
                second.pictures().size(), second.errors(), identical, decoder.pictures().size(),
                same ? "IDENTICAL" : "DIFFERENT");
    good = good && same;
    good = runNvidiaDecodingLeg(path) && good;
    good = runHevcDemo(path, frames) && good;
    good = runIntelLeg(frames) && good;
    std::printf("\n%s\n", good ? "demo: OK" : "demo: FAILED");
    return good ? 0 : 1;
}

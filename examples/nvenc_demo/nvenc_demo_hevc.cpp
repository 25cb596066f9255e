// The demo's HEVC leg (type 3, the NVIDIA HEVC encoder with its output
// thread). Checked like the H.264 leg: the stream decodes with libavcodec to
// every input picture at a good PSNR, the frame types agree with the
// decoder's, the host data comes back, and the stream rebuilt from the
// parameter sets that getVps / getSps / getPps hand out and the access units'
// slices alone decodes to the same pictures.
#include "nvenc_demo_hevc.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "demo_support.h"
#include "hwvideo/hwvideo.h"

namespace {

using namespace demo;

constexpr uint64_t kUserDataBase = 0xE0000000u;

// The access unit from its first slice on: its VPS, SPS and PPS left out.
Bytes slicesOnly(const Bytes& unit) {
    for (size_t p = 0; p + 4 < unit.size(); ++p) {
        if (unit[p] != 0 || unit[p + 1] != 0 || unit[p + 2] != 1) continue;
        const int type = (unit[p + 3] >> 1) & 0x3F;
        if (type >= 32 && type <= 34) continue;  // VPS, SPS, PPS
        const size_t begin = p > 0 && unit[p - 1] == 0 ? p - 1 : p;
        return Bytes(unit.begin() + static_cast<long>(begin), unit.end());
    }
    return {};
}

}  // namespace

bool runHevcDemo(const std::string& h264Path, int frames) {
    const std::string suffix = ".h264";
    const bool named = h264Path.size() >= suffix.size() &&
                       h264Path.compare(h264Path.size() - suffix.size(), suffix.size(), suffix) == 0;
    const std::string path = (named ? h264Path.substr(0, h264Path.size() - suffix.size()) : h264Path) + ".hevc";
    std::printf("\nEncoding %d frames of %dx%d I420 at %d fps through HwCreateVideoEncoder(3) (HEVC)\n", frames,
                kWidth, kHeight, kFrameRate);
    Encoder encoder = startEncoder(HW_NVIDIA_HEVC, encoderConfig(2, 3000000));  // constant bit rate
    if (!encoder) return false;

    std::vector<EncodedUnit> outputs;
    int refusals = 0;
    for (int i = 0; i < frames; ++i) {
        Picture picture = makePattern(i);
        HwRawFrame frame = rawFrame(picture, i, frames, kUserDataBase + static_cast<uint64_t>(i));
        // The ring holds seven pictures; a full ring refuses the frame until
        // the encoder's output thread has finished one.
        bool added = encoder->addRawFrame(&frame, 0, nullptr, 0, 0);
        while (!added && refusals < 1000000) {
            ++refusals;
            takeOutputs(encoder.get(), outputs);
            added = encoder->addRawFrame(&frame, 0, nullptr, 0, 0);
        }
        if (!added) {
            std::fprintf(stderr, "HEVC addRawFrame %d failed: %s\n", i, encoder->getLastError());
            encoder->endEncode();
            return false;
        }
        takeOutputs(encoder.get(), outputs);
    }
    takeOutputs(encoder.get(), outputs);
    Bytes sets;
    size_t setSizes[3];
    unsigned char area[1024];
    setSizes[0] = encoder->getVps(area);
    sets.insert(sets.end(), area, area + setSizes[0]);
    setSizes[1] = encoder->getSps(area);
    sets.insert(sets.end(), area, area + setSizes[1]);
    setSizes[2] = encoder->getPps(area);
    sets.insert(sets.end(), area, area + setSizes[2]);
    encoder->endEncode();
    encoder.reset();

    size_t totalBytes = 0;
    if (!writeStream(path, outputs, &totalBytes)) return false;

    AvDecoder decoder(true);
    AvDecoder rebuilt(true);
    for (const EncodedUnit& o : outputs) {
        decoder.send(o.bytes);
        Bytes unit = o.record.frameType == HW_FRAME_IDR ? sets : Bytes();
        const Bytes slices = slicesOnly(o.bytes);
        unit.insert(unit.end(), slices.begin(), slices.end());
        rebuilt.send(unit);
    }
    decoder.flush();
    rebuilt.flush();

    FrameTable table(true, kUserDataBase);
    table.printHeader();
    const size_t n = outputs.size();
    size_t identical = 0;
    for (size_t i = 0; i < n; ++i) {
        const HwEncodedOutputFrame& r = outputs[i].record;
        const DecodedPicture* d = i < decoder.pictures().size() ? &decoder.pictures()[i] : nullptr;
        const bool key = d && d->keyFrame;
        const double value = d ? picturePsnr(makePattern(static_cast<int>(i)), d->i420) : 0;
        if (d && i < rebuilt.pictures().size() && rebuilt.pictures()[i].i420 == d->i420) ++identical;
        table.add(i, n, r, d, (r.frameType == HW_FRAME_IDR) == key, value);
    }
    table.printSummary("HEVC Annex B stream", path, totalBytes, frames,
                       "VPS " + std::to_string(setSizes[0]) + ", SPS " + std::to_string(setSizes[1]) + ", PPS " +
                           std::to_string(setSizes[2]) + " bytes",
                       decoder.pictures().size(), decoder.errors());
    const bool same = !sets.empty() && rebuilt.errors() == 0 && rebuilt.pictures().size() == n && identical == n;
    std::printf("Rebuilt from getVps/getSps/getPps before each IDR and the units' slices: %zu pictures, %d decoder "
                "errors, %zu of %zu identical: %s\n",
                rebuilt.pictures().size(), rebuilt.errors(), identical, n, same ? "IDENTICAL" : "DIFFERENT");
    return n == static_cast<size_t>(frames) && decoder.pictures().size() == n && decoder.errors() == 0 &&
           table.typeMismatches() == 0 && table.userDataMismatches() == 0 && table.psnrMin() >= 30.0 && same;
}

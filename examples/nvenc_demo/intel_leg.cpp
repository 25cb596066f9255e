/*
 * Sends the test pattern through the Intel encoder and decoder and checks the result against
 * libavcodec's decode of the same units. The simulated runtime must be reachable and switched to
 * real pictures before the encoder is created. Encoding finishes and its encoder is released
 * before decoding starts. Decoded pictures arrive through a callback on another thread and gather
 * in Delivered, whose mutex guards them until the decoder is released; the comparison and the
 * verdict come after that.
 */
#include "intel_leg.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "demo_support.h"
#include "hwvideo/hwvideo.h"
#include "mfx/mfx_sim_control.h"  // the stand-in runtime: real-codec mode

namespace {

using namespace demo;

// What the Intel decoder hands the host, copied out of the callback.
struct Delivered {
    // Guards the members below, which the delivery thread writes while runIntelLeg may be reading
    // the picture count.
    std::mutex mu;
    std::vector<Bytes> pictures;
    int width = 0, height = 0;

    static int onFrame(const HwDecodedFrame* f) {
        auto* self = static_cast<Delivered*>(f->userContext);
        {
            std::lock_guard<std::mutex> g(self->mu);
            self->width = f->width;
            self->height = f->height;
            // The pixels are copied because the comparison runs long after this callback has
            // returned.
            self->pictures.emplace_back(f->data, f->data + f->size);
        }
        return 0;
    }
};

}  // namespace

bool runIntelLeg(int frames) {
    std::string error;
    mfxsim::Control* runtime = mfxsim::tryControl(&error);
    if (!runtime) {
        std::fprintf(stderr, "Intel leg: %s\n", error.c_str());
        return false;
    }
    runtime->reset();
    runtime->setBitstreamMode(mfxsim::BitstreamMode::Real);  // libx264 pictures
    std::printf("\nIntel leg: %d frames of %dx%d through HwCreateVideoEncoder(2), back through "
                "HwCreateVideoDecoder(2)\n", frames, kWidth, kHeight);

    Encoder encoder = startEncoder(HW_INTEL_H264, encoderConfig(1, 4000000));  // variable bit rate
    if (!encoder) return false;
    std::vector<EncodedUnit> encodedUnits;
    bool encoded = true;
    // The loop stops at the first refused frame. Units are taken after each call, and the last
    // frame carries the end-of-stream flag.
    for (int i = 0; encoded && i < frames; ++i) {
        Picture picture = makePattern(i);
        HwRawFrame frame = rawFrame(picture, i, frames, 0);
        encoded = encoder->addRawFrame(&frame, 0, nullptr, 0, 0);
        takeOutputs(encoder.get(), encodedUnits);
    }
    encoder->endEncode();
    encoder.reset();
    if (!encoded) {
        std::fprintf(stderr, "Intel leg: encoding failed\n");
        return false;
    }

    std::vector<Bytes> units;
    // The bytes are moved, not copied, so encodedUnits holds just its records from here on.
    for (EncodedUnit& unit : encodedUnits) units.push_back(std::move(unit.bytes));

    Delivered delivered;
    HwVideoDecoder* decoder = nullptr;
    const int result = HwCreateVideoDecoder(HW_INTEL_H264, &decoder);
    if (result != HW_RET_OK) {
        std::fprintf(stderr, "HwCreateVideoDecoder(2) failed with %d\n", result);
        return false;
    }
    HwVideoDecoderConfig dconfig;
    std::memset(&dconfig, 0, sizeof dconfig);
    dconfig.codecType = HW_INTEL_H264;
    dconfig.userContext = &delivered;
    dconfig.onFrame = &Delivered::onFrame;
    // A failed init counts as one failure, which skips both the packets and the end of the stream
    // but still reaches the release and the summary.
    int failures = decoder->init(&dconfig) ? 0 : 1;
    for (size_t i = 0; failures == 0 && i < units.size(); ++i) {
        HwDecoderPacket packet;
        std::memset(&packet, 0, sizeof packet);
        packet.data = units[i].data();
        packet.size = static_cast<int32_t>(units[i].size());
        packet.timestamp = static_cast<int64_t>(i);
        if (!decoder->decode(&packet)) ++failures;
    }
    if (failures == 0) {
        // The end of the stream: a packet of size 0 returns once every
        // picture has reached the callback (on the decoder's delivery thread).
        HwDecoderPacket end;
        std::memset(&end, 0, sizeof end);
        if (!decoder->decode(&end)) ++failures;
    }
    // The count is taken before the release, under the lock because the delivery thread may still
    // exist. Comparing it with the final count shows whether the end-of-stream packet really
    // waited for the last picture.
    size_t atEnd;
    {
        std::lock_guard<std::mutex> g(delivered.mu);
        atEnd = delivered.pictures.size();
    }
    // Delivered is read without its mutex from here on, which relies on the callbacks having ended
    // with the release.
    HwReleaseVideoDecoder(decoder);

    const std::vector<DecodedPicture> reference = decodeAll(false, units);
    size_t identical = 0;
    double psnrSum = 0;
    for (size_t i = 0; i < delivered.pictures.size(); ++i) {
        if (i < reference.size() && delivered.pictures[i] == reference[i].i420) ++identical;
        // Picture i is compared with pattern i, which holds because the encoder is configured
        // without B-frames. A picture of the wrong size adds 0 dB.
        psnrSum += picturePsnr(makePattern(static_cast<int>(i)), delivered.pictures[i]);
    }
    const size_t n = delivered.pictures.size();
    std::printf("Intel leg: %zu access units and the end-of-stream packet, %d decode failures, %zu pictures of %dx%d "
                "delivered as I420 (%zu when the end-of-stream packet returned)\n",
                units.size(), failures, n, delivered.width, delivered.height, atEnd);
    std::printf("Intel leg: %zu of %zu identical to libavcodec's decode, average PSNR against the input %.2f dB\n",
                identical, reference.size(), n ? psnrSum / n : 0.0);
    // Besides matching the reference, the pictures must number exactly frames and have the
    // pattern's size, so two decodes that both lost a picture still fail.
    const bool ok = failures == 0 && n == static_cast<size_t>(frames) && atEnd == n && reference.size() == n &&
                    identical == n &&
                    delivered.width == kWidth && delivered.height == kHeight;
    std::printf("Intel leg: %s\n", ok ? "OK" : "FAILED");
    return ok;
}

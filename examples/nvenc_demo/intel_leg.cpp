#include "intel_leg.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "hwvideo/hwvideo.h"
#include "mfx/mfx_sim_control.h"  // the stand-in runtime: real-codec mode

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {

// What the Intel decoder hands the host, copied out of the callback.
struct Delivered {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> pictures;
    int width = 0, height = 0;

    static int onFrame(const HwDecodedFrame* f) {
        auto* self = static_cast<Delivered*>(f->userContext);
        {
            std::lock_guard<std::mutex> g(self->mu);
            self->width = f->width;
            self->height = f->height;
            self->pictures.emplace_back(f->data, f->data + f->size);
        }
        self->cv.notify_all();
        return 0;
    }
};

// libavcodec's decode of the stream, each picture as packed I420.
std::vector<std::vector<uint8_t>> libavDecode(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<std::vector<uint8_t>> out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx || avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return out;
    }
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    auto receive = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            std::vector<uint8_t> pic;
            for (int p = 0; p < 3; ++p) {
                const int w = p ? (frame->width + 1) / 2 : frame->width, h = p ? (frame->height + 1) / 2 : frame->height;
                for (int r = 0; r < h; ++r)
                    pic.insert(pic.end(), frame->data[p] + r * frame->linesize[p], frame->data[p] + r * frame->linesize[p] + w);
            }
            out.push_back(std::move(pic));
            av_frame_unref(frame);
        }
    };
    for (const auto& unit : units) {
        if (av_new_packet(packet, static_cast<int>(unit.size())) < 0) break;
        std::memcpy(packet->data, unit.data(), unit.size());
        avcodec_send_packet(ctx, packet);
        av_packet_unref(packet);
        receive();
    }
    avcodec_send_packet(ctx, nullptr);
    receive();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

double psnr(const std::vector<uint8_t>& a, const IntelLegPicture& b) {
    double sum = 0;
    size_t n = 0;
    const std::vector<uint8_t>* planes[3] = {&b.y, &b.u, &b.v};
    size_t offset = 0;
    for (const auto* plane : planes) {
        for (size_t i = 0; i < plane->size() && offset + i < a.size(); ++i) {
            const double d = double(a[offset + i]) - (*plane)[i];
            sum += d * d;
        }
        offset += plane->size();
        n += plane->size();
    }
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * n / sum);
}

}  // namespace

bool runIntelLeg(int width, int height, int frameRate, int frames,
                 const std::function<IntelLegPicture(int index)>& pattern) {
    std::string error;
    mfxsim::Control* runtime = mfxsim::tryControl(&error);
    if (!runtime) {
        std::fprintf(stderr, "Intel leg: %s\n", error.c_str());
        return false;
    }
    runtime->reset();
    runtime->setBitstreamMode(mfxsim::BitstreamMode::Real);  // libx264 pictures
    std::printf("\nIntel leg: %d frames of %dx%d through HwCreateVideoEncoder(2), back through "
                "HwCreateVideoDecoder(2)\n", frames, width, height);

    HwVideoEncoder* encoder = nullptr;
    int result = HwCreateVideoEncoder(HW_INTEL_H264, &encoder);
    if (result != HW_RET_OK) {
        std::fprintf(stderr, "HwCreateVideoEncoder(2) failed with %d\n", result);
        return false;
    }
    HwVideoEncoderConfig config;
    std::memset(&config, 0, sizeof config);
    config.width = width;
    config.height = height;
    config.frameRate = frameRate;
    config.activeRefs = 1;
    config.gopLength = 60;
    config.rateControl = 1;
    config.targetBitrate = config.maxBitrate = 4000000;
    config.maxRefFrames = 4;
    encoder->setConfig(&config);
    std::vector<std::vector<uint8_t>> units;
    bool encoded = encoder->beginEncode(true);
    std::vector<IntelLegPicture> inputs;
    for (int i = 0; encoded && i < frames; ++i) {
        inputs.push_back(pattern(i));
        IntelLegPicture& p = inputs.back();
        HwRawFrame frame;
        std::memset(&frame, 0, sizeof frame);
        frame.fourcc = HW_FOURCC_I420;
        frame.width = width;
        frame.height = height;
        frame.planes[0] = p.y.data();
        frame.planes[1] = p.u.data();
        frame.planes[2] = p.v.data();
        frame.strides[0] = width;
        frame.strides[1] = frame.strides[2] = width / 2;
        frame.timestamp = static_cast<uint32_t>(i * 1000 / frameRate);
        frame.frameNumber = i;
        if (i == frames - 1) frame.flags = HW_FRAME_FLAG_END_OF_STREAM;
        encoded = encoder->addRawFrame(&frame, 0, nullptr, 0, 0);
        HwEncodedOutputFrame out;
        while (encoder->getEncodedFrame(&out)) {
            units.emplace_back(out.data, out.data + out.size);
            encoder->releaseOutputBuffer(&out);
        }
    }
    encoder->endEncode();
    HwReleaseVideoEncoder(encoder);
    if (!encoded) {
        std::fprintf(stderr, "Intel leg: encoding failed\n");
        return false;
    }

    Delivered delivered;
    HwVideoDecoder* decoder = nullptr;
    result = HwCreateVideoDecoder(HW_INTEL_H264, &decoder);
    if (result != HW_RET_OK) {
        std::fprintf(stderr, "HwCreateVideoDecoder(2) failed with %d\n", result);
        return false;
    }
    HwVideoDecoderConfig dconfig;
    std::memset(&dconfig, 0, sizeof dconfig);
    dconfig.codecType = HW_INTEL_H264;
    dconfig.userContext = &delivered;
    dconfig.onFrame = &Delivered::onFrame;
    int failures = decoder->init(&dconfig) ? 0 : 1;
    for (size_t i = 0; failures == 0 && i < units.size(); ++i) {
        HwDecoderPacket packet;
        std::memset(&packet, 0, sizeof packet);
        packet.data = units[i].data();
        packet.size = static_cast<int32_t>(units[i].size());
        packet.timestamp = static_cast<int64_t>(i);
        if (!decoder->decode(&packet)) ++failures;
    }
    {
        // Pictures reach the callback on the decoder's delivery thread.
        std::unique_lock<std::mutex> g(delivered.mu);
        delivered.cv.wait_for(g, std::chrono::seconds(30), [&] { return delivered.pictures.size() >= units.size(); });
    }
    HwReleaseVideoDecoder(decoder);

    const std::vector<std::vector<uint8_t>> reference = libavDecode(units);
    size_t identical = 0;
    double psnrSum = 0;
    for (size_t i = 0; i < delivered.pictures.size(); ++i) {
        if (i < reference.size() && delivered.pictures[i] == reference[i]) ++identical;
        if (i < inputs.size()) psnrSum += psnr(delivered.pictures[i], inputs[i]);
    }
    const size_t n = delivered.pictures.size();
    std::printf("Intel leg: %zu access units, %d decode failures, %zu pictures of %dx%d delivered as I420\n",
                units.size(), failures, n, delivered.width, delivered.height);
    std::printf("Intel leg: %zu of %zu identical to libavcodec's decode, average PSNR against the input %.2f dB\n",
                identical, reference.size(), n ? psnrSum / n : 0.0);
    const bool ok = failures == 0 && n == static_cast<size_t>(frames) && reference.size() == n && identical == n &&
                    delivered.width == width && delivered.height == height;
    std::printf("Intel leg: %s\n", ok ? "OK" : "FAILED");
    return ok;
}

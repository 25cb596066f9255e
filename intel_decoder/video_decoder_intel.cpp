/*
 * Turns compressed H.264 or HEVC packets into I420 pictures for a host callback. The factory makes
 * an idle decoder, init builds and starts its pipeline, and decode feeds that pipeline one packet
 * at a time. Decoded surfaces come back on the pipeline's delivery thread through a static
 * callback, which finds the object from the context pointer and has the picture repacked into one
 * reused buffer. Because the host may release the decoder inside that callback, the destructor and
 * decode both have a path that hands the pipeline's teardown over instead of joining the thread
 * they run on.
 */
#include "intel_decoder/video_decoder_intel.h"

#include <cstring>
#include <limits>
#include <new>

#include "backend_factories.h"
#include "hw_log.h"
#include "hw_plane_copy.h"

int HwCreateIntelVideoDecoder(int type, HwVideoDecoder** out) {
    // The type is tested before the pointer, so an unknown type is refused without a log line even
    // when out is null. *out is written only on success.
    if (type != HW_INTEL_H264 && type != HW_INTEL_HEVC) return HW_RET_UNSUPPORTED_TYPE;
    if (!out) {
        HwLog(4, "HwCreateIntelVideoDecoder: no place for the decoder, type %d refused\n", type);
        return HW_RET_UNSUPPORTED_TYPE;
    }
    // A delivery thread that released its own decoder cannot join itself, so such threads are
    // collected here, in init and in the destructor's ordinary path.
    CDecodingPipeline::JoinReleasedThreads();
    VideoDecoderIntel* decoder = new (std::nothrow) VideoDecoderIntel();
    if (!decoder) return HW_RET_UNSUPPORTED_TYPE;
    *out = decoder;
    return HW_RET_OK;
}

// A zeroed configuration has a null onFrame, which makes deliver drop pictures until init has
// copied a real one.
VideoDecoderIntel::VideoDecoderIntel() { std::memset(&m_config, 0, sizeof m_config); }

VideoDecoderIntel::~VideoDecoderIntel() {
    // The pipeline goes first: its delivery thread writes into the buffer.
    if (m_pipeline && m_pipeline->OnDeliveryThread()) {
        // Released inside onFrame: the host may still be looking at the
        // picture, which goes with the pipeline.
        CDecodingPipeline::ReleaseFromDeliveryThread(std::move(m_pipeline), m_picture.release());
    } else {
        m_pipeline.reset();
        CDecodingPipeline::JoinReleasedThreads();
    }
    // Frees the buffer on the ordinary path, after the delivery thread is gone. On the other path
    // release() has already emptied the pointer, so this does nothing.
    m_picture.reset();
    m_pictureWidth = m_pictureHeight = 0;
    m_pictureBytes = 0;
}

bool VideoDecoderIntel::init(const HwVideoDecoderConfig* config) {
    if (!config) {
        HwLog(4, "VideoDecoderIntel::init: no configuration\n");
        return false;
    }
    DecodePipelineParams params;
    // The NVIDIA codes are accepted as well and select the same codec as their Intel counterparts.
    switch (config->codecType) {
    case HW_NVIDIA_H264:
    case HW_INTEL_H264:
        params.codecId = MFX_CODEC_AVC;
        break;
    case HW_NVIDIA_HEVC:
    case HW_INTEL_HEVC:
        params.codecId = MFX_CODEC_HEVC;
        break;
    default:
        HwLog(4, "VideoDecoderIntel::init: codec type %d is not supported\n", config->codecType);
        return false;
    }
    // Replacing the pipeline here would make the delivery thread wait for itself.
    if (m_pipeline && m_pipeline->OnDeliveryThread()) {
        HwLog(4, "VideoDecoderIntel::init: refused inside the frame callback\n");
        return false;
    }
    params.memoryType = 0;
    params.useHardware = true;
    // Only the low 16 bits of the hint survive: 0x10002 becomes 2.
    params.surfaceHint = static_cast<mfxU16>(config->surfaceHint & 0xFFFF);
    params.gpuCopy = MFX_GPUCOPY_OFF;
    params.callbackContext = this;
    params.frameCallback = &VideoDecoderIntel::onDecodedSurface;

    m_pipeline.reset();  // the old pipeline's thread is joined before the new one starts
    CDecodingPipeline::JoinReleasedThreads();
    m_pipeline.reset(new CDecodingPipeline());
    mfxStatus sts;
    // Whether Init throws or returns an error, no half-built pipeline stays behind, so a later
    // decode reports "not initialised". Warnings count as failure too.
    try {
        sts = m_pipeline->Init(&params);
    } catch (...) {
        m_pipeline.reset();
        throw;
    }
    if (sts != MFX_ERR_NONE) {
        m_pipeline.reset();
        return false;
    }
    // Copied only after success. A failed second init therefore keeps the old configuration but
    // has no pipeline left to use it.
    std::memcpy(&m_config, config, sizeof m_config);
    return true;
}

bool VideoDecoderIntel::decode(const HwDecoderPacket* packet) {
    if (!m_pipeline) {
        HwLog(4, "VideoDecoderIntel::decode: not initialised\n");
        return false;
    }
    if (m_pipeline->OnDeliveryThread()) {
        HwLog(4, "VideoDecoderIntel::decode: refused inside the frame callback\n");
        return false;
    }
    // Null data is accepted only with size 0, the end-of-stream packet.
    if (!packet || packet->size < 0 || (!packet->data && packet->size > 0)) {
        HwLog(4, "VideoDecoderIntel::decode: invalid packet\n");
        return false;
    }
    // The host may release the decoder from its callback while this call
    // runs: EndCall then tears the pipeline down, and nothing of this object
    // is touched after it.
    CDecodingPipeline* pipeline = m_pipeline.get();
    // BeginCall and EndCall bracket the work so that a release from the callback waits for this
    // call. The local pointer is needed because the destructor may have moved m_pipeline away by
    // the time EndCall runs.
    pipeline->BeginCall();
    mfxStatus sts;
    if (packet->size == 0) {
        // End of stream: every picture still inside is delivered first.
        sts = pipeline->DecodePacket(nullptr);
    } else {
        mfxBitstream bs = bitstream(packet);
        sts = pipeline->DecodePacket(&bs);
    }
    CDecodingPipeline::EndCall(pipeline);
    return sts == MFX_ERR_NONE;
}

mfxBitstream VideoDecoderIntel::bitstream(const HwDecoderPacket* packet) {
    mfxBitstream bs;
    std::memset(&bs, 0, sizeof bs);
    // The bitstream borrows the packet's memory without copying it; the cast only drops const to
    // suit the field's type.
    bs.Data = const_cast<mfxU8*>(packet->data);
    bs.DataOffset = 0;
    bs.DataLength = bs.MaxLength = static_cast<mfxU32>(packet->size);
    bs.DecodeTimeStamp = static_cast<mfxI64>(packet->timestamp);
    bs.TimeStamp = static_cast<mfxU64>(packet->timestamp);
    bs.DataFlag = MFX_BITSTREAM_EOS;
    return bs;
}

int VideoDecoderIntel::onDecodedSurface(const PipelineFrame* frame) {
    if (!frame || !frame->context || !frame->surface) return 0;
    return static_cast<VideoDecoderIntel*>(frame->context)->deliver(frame->surface);
}

int VideoDecoderIntel::deliver(const mfxFrameSurface1* surface) {
    const HwDecodedFrameCallback onFrame = m_config.onFrame;
    if (!onFrame) return 0;
    const mfxU32 fourcc = surface->Info.FourCC;
    if (fourcc != MFX_FOURCC_NV12 && fourcc != MFX_FOURCC_P010) {
        HwLog(4, "VideoDecoderIntel: surface format 0x%08x is neither NV12 nor P010, picture not delivered\n",
              static_cast<unsigned>(fourcc));
        return 0;
    }
    // Above 8 bits: 16-bit little-endian samples, as the NVIDIA decoder
    // delivers them (the runtime's P010 holds them in the high bits).
    const int sampleBytes = fourcc == MFX_FOURCC_P010 ? 2 : 1;
    const int w = surface->Info.Width, h = surface->Info.Height;
    // The pitch is stored in two 16-bit halves: high 1 and low 0 mean 65536 bytes.
    const int64_t pitch = (int64_t(surface->Data.PitchHigh) << 16) | surface->Data.PitchLow;
    if (w <= 0 || h <= 0 || !surface->Data.Y || !surface->Data.UV || pitch < int64_t(w) * sampleBytes ||
        pitch % sampleBytes != 0) {
        HwLog(4, "VideoDecoderIntel: surface %dx%d without usable planes, picture not delivered\n", w, h);
        return 0;
    }
    // Odd sizes round up. A 5x3 NV12 surface has 3x2 chroma planes, so it takes 15 + 2 * 6 = 27
    // bytes; as P010 it takes 54.
    const int64_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    const int64_t lumaBytes = int64_t(w) * h * sampleBytes;
    const int64_t chromaBytes = cw * ch * sampleBytes;
    const int64_t size = lumaBytes + 2 * chromaBytes;
    // The host's size field is 32-bit signed, so this check keeps the later cast exact.
    if (size > std::numeric_limits<int32_t>::max()) {
        HwLog(4, "VideoDecoderIntel: picture %dx%d too large, not delivered\n", w, h);
        return 0;
    }
    // Made again whenever the picture's byte count changes (width, height
    // or sample size).
    if (size != m_pictureBytes || !m_picture) {
        // The old buffer goes before the new one is requested, which keeps the peak memory down.
        // With the byte count at zero, a failed allocation is tried again on the next picture.
        m_picture.reset();
        m_pictureWidth = m_pictureHeight = 0;
        m_pictureBytes = 0;
        m_picture.reset(static_cast<uint8_t*>(platform::allocate(static_cast<size_t>(size))));
        if (!m_picture) {
            HwLog(4, "VideoDecoderIntel: no memory for a %dx%d picture, not delivered\n", w, h);
            return 0;
        }
        m_pictureWidth = w;
        m_pictureHeight = h;
        m_pictureBytes = size;
    }
    uint8_t* y = m_picture.get();
    uint8_t* u = y + lumaBytes;
    uint8_t* v = u + chromaBytes;
    if (sampleBytes == 1) {
        if (convertNv12ToI420(surface->Data.Y, static_cast<int>(pitch), static_cast<int>(pitch), surface->Data.UV,
                              static_cast<int>(pitch), y, w, u, static_cast<int>(cw), v, static_cast<int>(cw), w,
                              h) != 0) {
            HwLog(4, "VideoDecoderIntel: conversion of a %dx%d picture failed, not delivered\n", w, h);
            return 0;
        }
    } else {
        // Pitches and counts in samples.
        const ptrdiff_t samplePitch = static_cast<ptrdiff_t>(pitch / 2);
        HwCopyPlane16(reinterpret_cast<uint16_t*>(y), size_t(w), reinterpret_cast<const uint16_t*>(surface->Data.Y),
                      samplePitch, size_t(w), size_t(h));
        HwSplitChroma16(reinterpret_cast<uint16_t*>(u), size_t(cw), reinterpret_cast<uint16_t*>(v), size_t(cw),
                        reinterpret_cast<const uint16_t*>(surface->Data.UV), samplePitch, size_t(cw), size_t(ch));
    }
    HwDecodedFrame out;
    std::memset(&out, 0, sizeof out);
    out.userContext = m_config.userContext;
    // Points into the reused buffer, so the host must copy what it wants to keep before the next
    // picture overwrites it.
    out.data = y;
    out.size = static_cast<int32_t>(size);
    out.width = w;
    out.height = h;
    out.stride = w * sampleBytes;
    out.timestamp = static_cast<int64_t>(surface->Data.TimeStamp);
    // The host may release the decoder inside this call: nothing of this
    // object is touched after it.
    return onFrame(&out);
}

int convertNv12ToI420(const uint8_t* srcY, int srcStrideY0, int srcStrideY1, const uint8_t* srcUV, int srcStrideUV,
                      uint8_t* dstY, int dstStrideY, uint8_t* dstU, int dstStrideU, uint8_t* dstV, int dstStrideV,
                      int width, int height) {
    // A negative height is valid and asks for a flip; only zero is refused.
    if (!srcY || !srcUV || !dstY || !dstU || !dstV || width <= 0 || height == 0) return -1;
    const bool flip = height < 0;
    const int64_t h = flip ? -int64_t(height) : height;
    const int64_t halfWidth = (int64_t(width) + 1) / 2, halfHeight = (h + 1) / 2;
    // Rows that overlap, or chroma rows too short for their samples, are refused.
    if (dstStrideY < width || dstStrideU < halfWidth || dstStrideV < halfWidth || srcStrideUV < 2 * halfWidth ||
        srcStrideY0 < 0 || srcStrideY1 < 0)
        return -1;
    // A bottom-up picture is the top-down one with the rows read in reverse.
    auto lumaRow = [&](int64_t r) {
        const int64_t src = flip ? h - 1 - r : r;
        // Each pair of rows advances by both strides, and an odd row adds the even row's stride.
        // With strides 100 and 200, row 3 starts at 1 * 300 + 100 = 400.
        return srcY + (src / 2) * (int64_t(srcStrideY0) + srcStrideY1) + (src % 2) * int64_t(srcStrideY0);
    };
    if (srcStrideY0 == srcStrideY1) {
        // Without padding the plane is copied as one long row, for which the strides of 0 don't
        // matter. If source and destination are the same plane, the copy is skipped.
        if (!flip && srcStrideY0 == width && dstStrideY == width) {
            if (srcY != dstY) HwCopyPlane(dstY, 0, srcY, 0, size_t(width) * h, 1);
        } else if (!(srcY == dstY && srcStrideY0 == dstStrideY && !flip)) {
            // When flipping, lumaRow(0) is the last source row and the negative step walks upwards
            // from there.
            const ptrdiff_t step = flip ? -ptrdiff_t(srcStrideY0) : ptrdiff_t(srcStrideY0);
            HwCopyPlane(dstY, size_t(dstStrideY), lumaRow(0), step, size_t(width), size_t(h));
        }
    } else {
        // One fixed step cannot express two alternating strides, so each row is copied by itself.
        for (int64_t r = 0; r < h; ++r) HwCopyPlane(dstY + r * dstStrideY, 0, lumaRow(r), 0, size_t(width), 1);
    }
    // Chroma flips by its own row count: a height of -5 gives 3 chroma rows, and reading starts at
    // row 2.
    const uint8_t* uv0 = srcUV + (flip ? (halfHeight - 1) * int64_t(srcStrideUV) : 0);
    const ptrdiff_t uvStep = flip ? -ptrdiff_t(srcStrideUV) : ptrdiff_t(srcStrideUV);
    if (!flip && srcStrideUV == 2 * halfWidth && dstStrideU == halfWidth && dstStrideV == halfWidth)
        HwSplitChroma(dstU, 0, dstV, 0, srcUV, 0, size_t(halfWidth * halfHeight), 1);
    else
        HwSplitChroma(dstU, size_t(dstStrideU), dstV, size_t(dstStrideV), uv0, uvStep, size_t(halfWidth),
                      size_t(halfHeight));
    return 0;
}

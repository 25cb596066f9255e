// The Intel back end of HwVideoDecoder (type codes 2 and 4): a thin object
// over a CDecodingPipeline that delivers every decoded surface to the host's
// onFrame as I420 (NV12 surfaces with 8-bit samples, P010 surfaces with
// 16-bit little-endian ones). A packet of size 0 ends the stream: decode
// returns once every picture was delivered.
//
// Threads: init, decode and the destructor run on the host's thread;
// onDecodedSurface runs on the pipeline's delivery thread and, while the
// pipeline exists, is the only code that touches the picture buffer. decode
// and init are refused on the delivery thread (inside onFrame). The host may
// release the decoder from inside onFrame: no further picture is delivered,
// and the pipeline is torn down once none of its calls runs any more (by the
// decode in progress, else by the delivery thread), the picture buffer with
// it.
#pragma once

#include <cstdint>
#include <memory>

#include "hwvideo/hwvideo.h"
#include "intel_decoder/decoding_pipeline.h"

class VideoDecoderIntel : public HwVideoDecoder {
public:
    VideoDecoderIntel();
    ~VideoDecoderIntel() override;

    bool init(const HwVideoDecoderConfig* config) override;
    bool decode(const HwDecoderPacket* packet) override;

    // The pipeline's frame callback (context: the VideoDecoderIntel).
    static int onDecodedSurface(const PipelineFrame* frame);

    // For tests: the pipeline of the last successful init.
    CDecodingPipeline* pipeline() const { return m_pipeline.get(); }

private:
    int deliver(const mfxFrameSurface1* surface);
    static mfxBitstream bitstream(const HwDecoderPacket* packet);

    std::unique_ptr<CDecodingPipeline> m_pipeline;
    HwVideoDecoderConfig m_config;
    struct PictureRelease {
        void operator()(uint8_t* p) const { platform::deallocate(p); }
    };
    std::unique_ptr<uint8_t, PictureRelease> m_picture;   // from the library's heap
    int32_t m_pictureWidth = 0;
    int32_t m_pictureHeight = 0;
    int64_t m_pictureBytes = 0;
};

// NV12 to I420. srcStrideY0 is the step from an even luma row to the next,
// srcStrideY1 from an odd one. A negative height writes the picture bottom
// up. Odd sizes round the chroma up. 0 on success, -1 for a null plane or a
// zero or negative width or a zero height.
int convertNv12ToI420(const uint8_t* srcY, int srcStrideY0, int srcStrideY1, const uint8_t* srcUV, int srcStrideUV,
                      uint8_t* dstY, int dstStrideY, uint8_t* dstU, int dstStrideU, uint8_t* dstV, int dstStrideV,
                      int width, int height);

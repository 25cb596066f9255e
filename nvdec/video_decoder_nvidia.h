// The NVIDIA back end of HwVideoDecoder: NVCUVID over a CUDA context.
//
// init binds the CUDA driver, creates a context on the first GPU and builds a
// decoder core (nvdec/cuvid_decoder_core.h) for the configured codec. decode
// hands one access unit to the core and, for every picture the core displays
// during the call, converts the core's NV12 (P016 above 8 bits) copy to I420 in
// place and calls the host's onFrame with it; the picture is valid only during
// that call.
//
// Threading: no thread and no lock of its own. init, decode, the host's
// onFrame and the destructor all run on the caller's thread; the object is not
// safe for concurrent calls. The context created by init stays current on the
// thread that called init. decode and init refuse to run from inside onFrame.
//
// Ownership: everything the decoder holds lives in one State on the heap. The
// host may release the decoder from inside onFrame: the destructor then only
// marks the State released and leaves it to the decode call in progress,
// which delivers no further picture and destroys the State (core, context,
// tables) before it returns, touching nothing of the object any more.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hwvideo/hwvideo.h"
#include "nvdec/cuvid_decoder_core.h"
#include "nvdec/nvdec_api.h"

class VideoDecoderNvidia : public HwVideoDecoder {
public:
    VideoDecoderNvidia();

    bool init(const HwVideoDecoderConfig* config) override;
    bool decode(const HwDecoderPacket* packet) override;

protected:
    ~VideoDecoderNvidia() override;

private:
    // Destroys the context in the holder's cell (through the State's
    // m_cudaApi) when it holds one, and frees the cell.
    struct CudaContextDeleter {
        nvdec::CudaApi* cudaApi;
        void operator()(CUcontext* cell) const;
    };
    using ContextHolder = std::unique_ptr<CUcontext, CudaContextDeleter>;

    struct State {
        State();
        ~State();   // the core first, then the context, then the table
        State(const State&) = delete;
        State& operator=(const State&) = delete;

        nvdec::CudaApi m_cudaApi;
        HwVideoDecoderConfig m_config;
        ContextHolder m_context;
        std::unique_ptr<nvdec::CuvidDecoderCore> m_core;
        bool m_delivering = false;              // inside onFrame
        bool m_released = false;                // the host released the decoder inside onFrame
    };

    // Turns one picture of the core into I420 in its own buffer.

    std::unique_ptr<State> m_state;
};

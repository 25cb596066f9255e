#include "nvdec/video_decoder_nvidia.h"

#include <cstring>

#include "backend_factories.h"
#include "hw_log.h"

VideoDecoderNvidia::State::State() : m_config(), m_context(nullptr, CudaContextDeleter{&m_cudaApi}) {}

VideoDecoderNvidia::State::~State() {
    m_core.reset();      // parser, decoder, buffers and the core's own tables
    m_context.reset();   // the context, through m_cudaApi
    m_cudaApi.unload();
}

VideoDecoderNvidia::VideoDecoderNvidia() : m_state(new State()) {}

VideoDecoderNvidia::~VideoDecoderNvidia() {
    if (m_state && m_state->m_delivering) {
        // Released from inside onFrame: the decode call on the stack below
        // destroys the State once the callback has returned.
        m_state->m_released = true;
        m_state.release();
        return;
    }
    m_state.reset();
}

void VideoDecoderNvidia::CudaContextDeleter::operator()(CUcontext* cell) const {
    if (cell && *cell && cudaApi->cuCtxDestroy_v2) cudaApi->cuCtxDestroy_v2(*cell);
    delete cell;
}

bool VideoDecoderNvidia::init(const HwVideoDecoderConfig* config) {
    if (!config) {
        HwLog(4, "VideoDecoderNvidia::init: no configuration\n");
        return false;
    }
    cudaVideoCodec codec;
    switch (config->codecType) {
    case HW_NVIDIA_H264:
    case HW_INTEL_H264:
        codec = cudaVideoCodec_H264;
        break;
    case HW_NVIDIA_HEVC:
    case HW_INTEL_HEVC:
        codec = cudaVideoCodec_HEVC;
        break;
    default:
        return false;
    }
    State& st = *m_state;
    if (st.m_delivering) {
        HwLog(4, "VideoDecoderNvidia::init: called from inside onFrame, refused\n");
        return false;
    }

    if (!st.m_cudaApi.load()) {
        HwLog(4, "cuda api load failed.");
        return false;
    }
    CUresult r = st.m_cudaApi.cuInit(0);
    if (r != CUDA_SUCCESS) {
        HwLog(4, "cuInit failed with:%d\n", static_cast<int>(r));
        return false;
    }
    int count = 0;
    r = st.m_cudaApi.cuDeviceGetCount(&count);
    if (r != CUDA_SUCCESS) {
        HwLog(4, "cuDeviceGetCount failed:%d", static_cast<int>(r));
        return false;
    }
    const int ordinal = 0;
    if (count < 1) {
        HwLog(4, "Invalid GPU ordinal:%d, max count:%d\n", ordinal, count);
        return false;
    }
    CUdevice device = 0;
    r = st.m_cudaApi.cuDeviceGet(&device, ordinal);
    if (r != CUDA_SUCCESS) {
        HwLog(4, "cuDeviceGet failed:%d\n", static_cast<int>(r));
        return false;
    }
    char name[80];
    std::memset(name, 0, sizeof name);
    r = st.m_cudaApi.cuDeviceGetName(name, static_cast<int>(sizeof name), device);
    if (r != CUDA_SUCCESS) {
        HwLog(4, "cuDeviceGetName failed:%d\n", static_cast<int>(r));
        return false;
    }
    name[sizeof name - 1] = '\0';
    HwLog(1, "Info: Nvdec GPU in use:%s\n", name);

    ContextHolder context(new CUcontext(nullptr), CudaContextDeleter{&st.m_cudaApi});
    r = st.m_cudaApi.cuCtxCreate_v2(context.get(), 0, device);
    if (r != CUDA_SUCCESS) {
        *context = nullptr;
        HwLog(4, "cuCtxCreate failed:%d\n", static_cast<int>(r));
        return false;
    }

    std::unique_ptr<nvdec::CuvidDecoderCore> core(new nvdec::CuvidDecoderCore());
    if (!core->Create(*context, codec)) {
        core.reset();      // before its context goes
        return false;      // the holder destroys the new context
    }

    // The previous core goes before the previous context it runs on.
    st.m_core = std::move(core);
    st.m_context = std::move(context);
    st.m_config = *config;
    return true;
}

bool VideoDecoderNvidia::decode(const HwDecoderPacket* packet) {
    // Only `state` and locals are used from here on: the host may release
    // the object from inside onFrame.
    State* state = m_state.get();
    if (!packet) {
        HwLog(4, "VideoDecoderNvidia::decode: no packet\n");
        return false;
    }
    if (packet->size < 0) {
        HwLog(4, "VideoDecoderNvidia::decode: negative packet size %d\n", static_cast<int>(packet->size));
        return false;
    }
    if (!state->m_core) {
        HwLog(4, "VideoDecoderNvidia::decode: not initialised\n");
        return false;
    }
    if (state->m_delivering) {
        HwLog(4, "VideoDecoderNvidia::decode: called from inside onFrame, refused\n");
        return false;
    }

    nvdec::FrameBuffer* frames = nullptr;
    int32_t count = 0;
    int64_t* timestamps = nullptr;
    // Pictures copied before a failure are delivered before the failure is
    // answered.
    const bool decoded =
        state->m_core->Decode(packet->data, packet->size, &frames, &count, &timestamps, packet->timestamp);

    const HwDecodedFrameCallback onFrame = state->m_config.onFrame;
    for (int32_t i = 0; i < count && onFrame; ++i) {
        const nvdec::FrameBuffer& frame = frames[i];
        HwDecodedFrame out;
        std::memset(&out, 0, sizeof out);
        out.userContext = state->m_config.userContext;
        out.data = frame.buffer;
        out.size = static_cast<int32_t>(nvdec::PictureBytes(static_cast<size_t>(frame.width),
                                                            static_cast<size_t>(frame.height),
                                                            static_cast<size_t>(frame.sampleSize)));
        out.width = frame.width;
        out.height = frame.height;
        out.stride = frame.sampleSize * frame.width;
        out.timestamp = timestamps[i];
        {
            struct Delivering {
                bool& flag;
                explicit Delivering(bool& f) : flag(f) { flag = true; }
                ~Delivering() { flag = false; }
            } delivering(state->m_delivering);
            onFrame(&out);
        }
        if (state->m_released) {
            // The host released the decoder inside onFrame: no further
            // picture, and the teardown happens here, with no frame of the
            // decoder left on the stack but this one.
            delete state;
            return decoded;
        }
    }
    return decoded;
}

int HwCreateNvVideoDecoder(int type, HwVideoDecoder** out) {
    if (type != HW_NVIDIA_H264 && type != HW_NVIDIA_HEVC) return HW_RET_UNSUPPORTED_TYPE;
    if (!out) {
        HwLog(4, "HwCreateNvVideoDecoder: no place for the decoder\n");
        return HW_RET_UNSUPPORTED_TYPE;
    }
    *out = new VideoDecoderNvidia();
    return HW_RET_OK;
}

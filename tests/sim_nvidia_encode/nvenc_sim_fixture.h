// A fixture that drives the NVENC and CUDA stand-ins the way the product
// does: both libraries loaded through the platform layer by their Windows
// names, a CUDA context, the function list, one session.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cuda/cuda_sim_control.h"
#include "nvenc/nvenc_sim_control.h"
#include "platform/platform.h"
#include "vendor/cuda_driver.h"
#include "vendor/nvenc_api.h"

namespace simtest {

// The NAL units of an Annex B access unit with their start-code lengths.
struct Unit {
    int startCode = 0;          // 3 or 4
    std::vector<uint8_t> bytes; // header first
};

// Returns the units without start codes; bytes ahead of the first code are dropped, and data with
// no code gives an empty list. For 00 00 00 01 67 00 00 01 65 the result is {4, 67} and {3, 65}.
inline std::vector<Unit> splitUnits(const uint8_t* data, size_t size) {
    std::vector<Unit> units;
    size_t i = 0;
    std::vector<size_t> starts, codeLengths;
    // Written as an addition because size - 3 would wrap around for inputs shorter than three
    // bytes.
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // A zero just before the three-byte pattern counts as part of the code, so it does not
            // end up at the tail of the previous unit.
            codeLengths.push_back(i > 0 && data[i - 1] == 0 ? 4 : 3);
            starts.push_back(i + 3);
            i += 3;
        } else {
            ++i;
        }
    }
    for (size_t k = 0; k < starts.size(); ++k) {
        // A unit ends where the next start code begins, so that code's own length is taken off;
        // the last unit runs to the end of the data.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - codeLengths[k + 1] : size;
        Unit u;
        u.startCode = static_cast<int>(codeLengths[k]);
        // Two adjacent start codes leave a unit with empty bytes, which is still listed, so
        // callers check before they read the header.
        if (end > starts[k]) u.bytes.assign(data + starts[k], data + end);
        units.push_back(u);
    }
    return units;
}

// Gives the payload after the header, which is one byte in H.264 and two in HEVC; a unit with
// nothing beyond it gives an empty string.
inline std::string unitText(const Unit& u, size_t headerBytes) {
    return u.bytes.size() > headerBytes ? std::string(u.bytes.begin() + headerBytes, u.bytes.end()) : std::string();
}

// SetUp() stops short of opening a session, so a test calls start() first, then makePair(),
// encode() and read(), and destroyPair() at the end. These share `encoder` and the size and mode
// that start() stores. Helpers that return void use ASSERT, which leaves only the helper and not
// the test; those that return a value use EXPECT or hand back the status.
class NvencSimFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_cudaLib.loadSystem("nvcuda.dll"));
        ASSERT_TRUE(m_encodeLib.load("nvEncodeAPI64.dll"));
        ASSERT_TRUE(cuda().ok());
        ASSERT_TRUE(nv().ok());
        // State left by an earlier test in the same process would otherwise distort counts and
        // modes.
        cuda().reset();
        nv().reset();
        auto cuInit = sym<PFN_cuInit>(m_cudaLib, "cuInit");
        auto cuCtxCreate = sym<PFN_cuCtxCreate_v2>(m_cudaLib, "cuCtxCreate_v2");
        m_cuCtxPop = sym<PFN_cuCtxPopCurrent_v2>(m_cudaLib, "cuCtxPopCurrent_v2");
        m_cuCtxDestroy = sym<PFN_cuCtxDestroy_v2>(m_cudaLib, "cuCtxDestroy_v2");
        ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
        ASSERT_EQ(cuCtxCreate(&m_context, 0, 0), CUDA_SUCCESS);
        // cuCtxCreate leaves the new context current on this thread. Popping it means the session
        // gets the context through open()'s device field and not from the thread.
        CUcontext popped = nullptr;
        ASSERT_EQ(m_cuCtxPop(&popped), CUDA_SUCCESS);
        m_create = sym<PNVENCODEAPICREATEINSTANCE>(m_encodeLib, "NvEncodeAPICreateInstance");
        ASSERT_NE(m_create, nullptr);
        std::memset(&api, 0, sizeof(api));
        // The version has to be in place before the create call, which fills in the function
        // pointers.
        api.version = NV_ENCODE_API_FUNCTION_LIST_VER;
        ASSERT_EQ(m_create(&api), NV_ENC_SUCCESS);
    }

    void TearDown() override {
        if (encoder) api.nvEncDestroyEncoder(encoder);
        for (platform::Handle h : m_events) platform::closeHandle(h);
        if (m_context) m_cuCtxDestroy(m_context);
        nv().reset();
        cuda().reset();
    }

    template <class F>
    static F sym(platform::Library& lib, const char* name) {
        // Nothing checks that F matches the exported function, so type and name must be kept in
        // step by hand.
        return reinterpret_cast<F>(lib.symbol(name));
    }

    static CudaSimControl& cuda() { return CudaSimControl::get(); }
    static NvencSimControl& nv() { return NvencSimControl::get(); }

    // Returns the status without asserting, so a test can also examine an open that fails. It
    // overwrites `encoder`, so an earlier session has to be destroyed before.
    NVENCSTATUS open() {
        NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p{};
        p.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
        p.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
        p.device = m_context;
        p.apiVersion = NVENCAPI_VERSION;
        return api.nvEncOpenEncodeSessionEx(&p, &encoder);
    }

    // Opens a session and initialises it from the low-latency preset;
    // `adjust` changes the configuration last.
    void start(const GUID& codec, uint32_t width, uint32_t height, bool async, int frameIntervalP = 1,
               uint32_t idrPeriod = 30, const std::function<void(NV_ENC_CONFIG&)>& adjust = nullptr) {
        // An asynchronous session needs the stand-in's Windows-driver mode.
        if (async) NvencSimControl::get().setAsyncSupport(1);
        ASSERT_EQ(open(), NV_ENC_SUCCESS);
        NV_ENC_PRESET_CONFIG preset{};
        preset.version = NV_ENC_PRESET_CONFIG_VER;
        // The nested configuration carries its own version besides the one of the outer structure.
        preset.presetCfg.version = NV_ENC_CONFIG_VER;
        ASSERT_EQ(api.nvEncGetEncodePresetConfig(encoder, codec, NV_ENC_PRESET_LOW_LATENCY_HQ_GUID, &preset),
                  NV_ENC_SUCCESS);
        // The preset is copied first and overridden afterwards; the other way round it would erase
        // the settings below.
        config = preset.presetCfg;
        config.frameIntervalP = frameIntervalP;
        // The GOP length and the codec's IDR period are set to the same value, so the two do not
        // disagree.
        config.gopLength = idrPeriod;
        config.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
        config.rcParams.averageBitRate = bitrate;
        // The H.264 and HEVC settings share storage in a union, so only the member of the chosen
        // codec may be written.
        if (codec == NV_ENC_CODEC_H264_GUID)
            config.encodeCodecConfig.h264Config.idrPeriod = idrPeriod;
        else
            config.encodeCodecConfig.hevcConfig.idrPeriod = idrPeriod;
        if (adjust) adjust(config);
        init = NV_ENC_INITIALIZE_PARAMS{};
        init.version = NV_ENC_INITIALIZE_PARAMS_VER;
        init.encodeGUID = codec;
        init.presetGUID = NV_ENC_PRESET_LOW_LATENCY_HQ_GUID;
        init.encodeWidth = init.darWidth = width;
        init.encodeHeight = init.darHeight = height;
        init.frameRateNum = 30;
        init.frameRateDen = 1;
        init.enableEncodeAsync = async ? 1 : 0;
        init.enablePTD = 1;
        init.maxEncodeWidth = width;
        init.maxEncodeHeight = height;
        // Points at the member and not at a local, so the pointer in `init` remains valid for
        // tests that use it after start() returns.
        init.encodeConfig = &config;
        ASSERT_EQ(api.nvEncInitializeEncoder(encoder, &init), NV_ENC_SUCCESS);
        // Stored only once initialisation succeeded. makePair(), picParams() and writePicture()
        // rely on these, so they belong after start().
        m_width = width;
        m_height = height;
        m_async = async;
    }

    // Input and output of one picture in flight; `event` stays null in a synchronous session.
    struct Pair {
        NV_ENC_INPUT_PTR input = nullptr;
        NV_ENC_OUTPUT_PTR output = nullptr;
        platform::Handle event = nullptr;
    };

    Pair makePair(uint32_t bitstreamSize = 0x200000) {
        Pair pair;
        NV_ENC_CREATE_INPUT_BUFFER in{};
        in.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
        in.width = m_width;
        in.height = m_height;
        in.memoryHeap = NV_ENC_MEMORY_HEAP_SYSMEM_CACHED;
        in.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
        EXPECT_EQ(api.nvEncCreateInputBuffer(encoder, &in), NV_ENC_SUCCESS);
        pair.input = in.inputBuffer;
        NV_ENC_CREATE_BITSTREAM_BUFFER out{};
        out.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
        out.size = bitstreamSize;
        out.memoryHeap = NV_ENC_MEMORY_HEAP_SYSMEM_CACHED;
        EXPECT_EQ(api.nvEncCreateBitstreamBuffer(encoder, &out), NV_ENC_SUCCESS);
        pair.output = out.bitstreamBuffer;
        if (m_async) {
            pair.event = platform::createEvent(false, false);
            // The fixture owns the handle: destroyPair() only unregisters it, and TearDown()
            // closes it after the session is gone.
            m_events.push_back(pair.event);
            NV_ENC_EVENT_PARAMS ev{};
            ev.version = NV_ENC_EVENT_PARAMS_VER;
            ev.completionEvent = pair.event;
            EXPECT_EQ(api.nvEncRegisterAsyncEvent(encoder, &ev), NV_ENC_SUCCESS);
        }
        return pair;
    }

    // The pair is passed as const and keeps its old handles, so it must not be used or destroyed
    // again.
    void destroyPair(const Pair& pair) {
        if (pair.event) {
            NV_ENC_EVENT_PARAMS ev{};
            ev.version = NV_ENC_EVENT_PARAMS_VER;
            ev.completionEvent = pair.event;
            EXPECT_EQ(api.nvEncUnregisterAsyncEvent(encoder, &ev), NV_ENC_SUCCESS);
        }
        EXPECT_EQ(api.nvEncDestroyInputBuffer(encoder, pair.input), NV_ENC_SUCCESS);
        EXPECT_EQ(api.nvEncDestroyBitstreamBuffer(encoder, pair.output), NV_ENC_SUCCESS);
    }

    // Writes a deterministic NV12 picture (pattern seed) into the input buffer.
    void writePicture(NV_ENC_INPUT_PTR input, int seed) {
        NV_ENC_LOCK_INPUT_BUFFER lock{};
        lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
        lock.inputBuffer = input;
        ASSERT_EQ(api.nvEncLockInputBuffer(encoder, &lock), NV_ENC_SUCCESS);
        ASSERT_NE(lock.bufferDataPtr, nullptr);
        uint8_t* y = static_cast<uint8_t*>(lock.bufferDataPtr);
        uint8_t* uv = y + static_cast<size_t>(lock.pitch) * m_height;
        // Luma runs from 16 to 215 and moves by three per seed: column 10, row 5, seed 2 gives 16
        // + 21 = 37.
        for (uint32_t r = 0; r < m_height; ++r)
            for (uint32_t c = 0; c < m_width; ++c)
                y[r * lock.pitch + c] = static_cast<uint8_t>(16 + ((c + r + 3 * seed) % 200));
        // Odd bytes (V) range from 128 to 187 and vary with row and seed; even bytes (U) range
        // from 100 to 149 and vary with the column only. In row 3 with seed 2, byte 7 is 133 and
        // byte 6 is 103.
        for (uint32_t r = 0; r < m_height / 2; ++r)
            for (uint32_t c = 0; c < m_width; ++c)
                uv[r * lock.pitch + c] = static_cast<uint8_t>(c % 2 ? 128 + (r + seed) % 60 : 100 + (c / 2) % 50);
        ASSERT_EQ(api.nvEncUnlockInputBuffer(encoder, input), NV_ENC_SUCCESS);
    }

    // The published flush: no buffers, the end-of-stream flag (and, in
    // asynchronous mode, a registered event).
    NVENCSTATUS flush(platform::Handle event = nullptr) {
        NV_ENC_PIC_PARAMS p{};
        p.version = NV_ENC_PIC_PARAMS_VER;
        p.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
        p.completionEvent = event;
        return api.nvEncEncodePicture(encoder, &p);
    }

    // The parameters of one picture of the session's size into the pair.
    NV_ENC_PIC_PARAMS picParams(const Pair& pair, uint32_t frameIdx, uint64_t timestamp, uint32_t flags = 0) const {
        // Starts from zero, so the codec-specific fields are off; a test can take the result and
        // change fields before submitting it.
        NV_ENC_PIC_PARAMS p{};
        p.version = NV_ENC_PIC_PARAMS_VER;
        p.inputWidth = m_width;
        p.inputHeight = m_height;
        p.encodePicFlags = flags;
        p.frameIdx = frameIdx;
        p.inputTimeStamp = timestamp;
        p.inputBuffer = pair.input;
        p.outputBitstream = pair.output;
        p.completionEvent = pair.event;
        p.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
        p.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
        return p;
    }

    // The status goes back unasserted because NV_ENC_ERR_NEED_MORE_INPUT is a normal answer when B
    // pictures are held.
    NVENCSTATUS encode(const Pair& pair, uint32_t frameIdx, uint64_t timestamp, uint32_t flags = 0) {
        NV_ENC_PIC_PARAMS p = picParams(pair, frameIdx, timestamp, flags);
        return api.nvEncEncodePicture(encoder, &p);
    }

    // Locks, copies out and unlocks a bitstream.
    NVENCSTATUS read(NV_ENC_OUTPUT_PTR output, NV_ENC_LOCK_BITSTREAM* lock, std::vector<uint8_t>* bytes) {
        std::memset(lock, 0, sizeof(*lock));
        lock->version = NV_ENC_LOCK_BITSTREAM_VER;
        lock->outputBitstream = output;
        NVENCSTATUS st = api.nvEncLockBitstream(encoder, lock);
        // On failure nothing is locked, so there is nothing to unlock, and `bytes` keeps its old
        // content.
        if (st != NV_ENC_SUCCESS) return st;
        const uint8_t* data = static_cast<const uint8_t*>(lock->bitstreamBufferPtr);
        // The copy must precede the unlock, after which the mapped pointer in `lock` is no longer
        // valid; the other fields stay usable. `bytes` may be null when only those matter.
        if (bytes && data) bytes->assign(data, data + lock->bitstreamSizeInBytes);
        if (data) {
            EXPECT_EQ(api.nvEncUnlockBitstream(encoder, output), NV_ENC_SUCCESS);
        }
        return st;
    }

    uint32_t inputChecksum(NV_ENC_INPUT_PTR input) {
        HwSimNvencInputView view{};
        EXPECT_EQ(nv().inputView(input, &view), 0);
        // Both planes have the same pitch, since NV12 chroma rows are as wide in bytes as luma
        // rows.
        return nv().checksum(view.luma, view.pitch, view.chroma, view.pitch, m_width, m_height);
    }

    void destroyEncoder() {
        ASSERT_EQ(api.nvEncDestroyEncoder(encoder), NV_ENC_SUCCESS);
        // Keeps TearDown() from destroying the session twice; if the destroy fails, the assertion
        // returns before this and TearDown() tries again.
        encoder = nullptr;
    }

    uint32_t bitrate = 2000000;   // start() initialises with this average bit rate
    NV_ENCODE_API_FUNCTION_LIST api{};
    void* encoder = nullptr;
    NV_ENC_CONFIG config{};
    NV_ENC_INITIALIZE_PARAMS init{};
    CUcontext m_context = nullptr;
    uint32_t m_width = 0, m_height = 0;
    bool m_async = false;
    PNVENCODEAPICREATEINSTANCE m_create = nullptr;

private:
    // Held as members because `api` and the stored CUDA functions point into these libraries until
    // TearDown() has finished.
    platform::Library m_cudaLib;
    platform::Library m_encodeLib;
    PFN_cuCtxPopCurrent_v2 m_cuCtxPop = nullptr;
    PFN_cuCtxDestroy_v2 m_cuCtxDestroy = nullptr;
    std::vector<platform::Handle> m_events;
};

}  // namespace simtest

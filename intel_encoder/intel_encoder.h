// The Intel back end of HwVideoEncoder: H.264 (type 2) and HEVC (type 4) on
// the Intel media engine through the Media SDK dispatcher.
//
// One object owns one Media SDK session opened on hardware, one encode object
// bound to it, NV12 input surfaces in system memory (from its own surface
// allocator), up to ten output tasks and one output-buffer pool.
//
// Threading: every operation runs on the caller's thread and the object starts
// no thread; it is not safe for concurrent calls. The one exception is
// releaseOutputBuffer, which may come from any host thread: it touches only the
// output-buffer registry and pool, under the registry's lock. An
// end-of-stream drain that found no free output task goes on inside the next
// getEncodedFrame (or addRawFrame) on that call's thread.
//
// Waits (a free surface, a free output task, busy answers and unfinished
// synchronisation) poll through platform::sleep and give up after 300 seconds
// of platform::timeGetTime.
//
// Teardown order: the encode object is closed and deleted while its session is
// still open (its destructor closes again through the session handle), then
// surfaces are freed, and the session is closed last.
#pragma once

#include <mfx/mfxvideo++.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "hw_output_buffer_pool.h"
#include "hwvideo/hwvideo.h"
#include "intel_encoder/surface_allocator.h"

// Extended buffers owned by one parameter or control record, with the pointer
// array the record's ExtParam points at.
class HwMfxExtBufferList {
public:
    // A zero-filled buffer of type T with its header set, appended at the end.
    template <class T>
    T* add(mfxU32 bufferId) {
        auto holder = std::make_shared<T>();
        T* buffer = holder.get();
        buffer->Header.BufferId = bufferId;
        buffer->Header.BufferSz = sizeof(T);
        m_owned.push_back(holder);
        m_pointers.push_back(&buffer->Header);
        return buffer;
    }
    template <class T>
    T* find(mfxU32 bufferId) const {
        for (mfxExtBuffer* b : m_pointers)
            if (b->BufferId == bufferId) return reinterpret_cast<T*>(b);
        return nullptr;
    }
    void clear() {
        m_pointers.clear();
        m_owned.clear();
    }
    mfxExtBuffer** data() { return m_pointers.empty() ? nullptr : m_pointers.data(); }
    mfxU16 count() const { return static_cast<mfxU16>(m_pointers.size()); }

private:
    std::vector<std::shared_ptr<void>> m_owned;
    std::vector<mfxExtBuffer*> m_pointers;
};

// One output task: a bitstream the encoder fills, with the encoder's per-frame
// information attached.
struct sOutTask {
    mfxBitstream bs{};
    mfxExtAVCEncodedFrameInfo frameInfo{};
    mfxExtBuffer* extParam[1] = {nullptr};
    uint8_t ready = 0;
    uint64_t finishOrder = 0;   // when it became ready; outputs leave in this order

    sOutTask() = default;
    ~sOutTask();
    sOutTask(const sOutTask&) = delete;
    sOutTask& operator=(const sOutTask&) = delete;
};

// Kind of an access unit from the encoder's FrameType.
int HwFrameTypeFromMfx(uint32_t mfxFrameType);

// The reference for frame `current` (FrameOrder numbering): the newest
// acknowledged or key picture when it lies within the distance set by the
// loss class, else the previous reference when that is near enough, else the
// frame before. ackList holds frame numbers; baseFrameNumber maps them to
// FrameOrder.
int32_t HwIntelChooseReference(int32_t current, int32_t lastRefOrder, int32_t lastKeyOrder, uint32_t refCap,
                               int ackCount, const int* ackList, int lossClass, int baseFrameNumber);

// The parameter sets of one access unit, each NAL unit behind a four-byte
// start code. A set that would not fit the host's buffer (1024 bytes for the
// VPS and the SPS, 128 for the PPS) is left out and logged. The scan stops
// after the first PPS.
struct HwParameterSets {
    std::vector<uint8_t> vps, sps, pps;
};
void HwExtractParameterSets(const uint8_t* data, size_t size, bool hevc, HwParameterSets* out, const char* codec);

class HwVideoEncoder_intel : public HwVideoEncoder {
public:
    explicit HwVideoEncoder_intel(mfxU32 codecId);

    bool init() override;
    void dumpCaps() override {}
    bool setConfig(const HwVideoEncoderConfig* config) override;
    unsigned int getSps(unsigned char* out) override;
    unsigned int getPps(unsigned char* out) override;
    unsigned int getVps(unsigned char* out) const override;
    bool beginEncode(bool start) override;
    bool reconfigure(int width, int height, int bitrateKbps, int frameRate, int reserved, int flags) override;
    bool restartEncode(bool start) override;
    bool addRawFrame(const HwRawFrame* frame, int ackCount, const int* ackList, int lossClass,
                     int baseFrameNumber) override;
    bool getEncodedFrame(HwEncodedOutputFrame* out) override;
    bool endEncode() override;
    const char* getLastError() override { return "not support"; }
    bool reservedQuery() override { return false; }
    void releaseOutputBuffer(const HwEncodedOutputFrame* frame) override;

    const char* codecName() const;

    // Capacities of the host's parameter-set buffers: getSps and getVps write
    // at most kMaxSpsBytes, getPps at most kMaxPpsBytes.
    static constexpr size_t kMaxSpsBytes = 1024;
    static constexpr size_t kMaxPpsBytes = 128;
    static constexpr uint32_t kWaitBudgetMs = 300000;
    static constexpr uint32_t kMaxOutTasks = 10;
    // Most B-frames between references; larger counts are held at this. A
    // frame that ends the stream takes a task for its own access unit, one
    // for each held picture the drain brings out and one for the call that
    // ends the drain. When they do not all fit the free output tasks, the
    // frame is still accepted and the drain goes on as the host takes
    // outputs (getEncodedFrame) or with the next frame.
    static constexpr int kMaxBFrames = static_cast<int>(kMaxOutTasks) - 2;
    // Largest magnitude of a host plane's row stride, the 16-bit pitch range.
    static constexpr int kMaxStride = 0xFFFF;

protected:
    ~HwVideoEncoder_intel() override;

private:
    void buildParameters();
    // Prepares the parameter query: for H.264 the SPS and PPS stores receive
    // what the encoder writes through *spspps, attached via extSlot.
    void requestParameterSets(mfxVideoParam* query, mfxExtCodingOptionSPSPPS* spspps, mfxExtBuffer** extSlot);
    void captureParameterSets(const mfxBitstream& output);
    void releaseOutTasks();
    void releaseSurfaces();
    void releaseExtBuffers();
    sOutTask* acquireOutTask(uint32_t size);
    bool outTasksFull() const;
    bool copyFrameToSurface(const HwRawFrame& frame, mfxFrameSurface1& surface);
    bool syncTask(mfxSyncPoint syncp, sOutTask* task);
    // One EncodeFrameAsync of `input` (null: a drain call) into `task`,
    // retried while the encoder answers a warning without a sync point, then
    // synchronised. Finished: the task holds a ready access unit; MoreData
    // and DeviceLost are kept in m_lastStatus; Failed has been logged.
    enum class EncodeStep { Finished, MoreData, DeviceLost, Failed };
    EncodeStep encodeStep(mfxFrameSurface1* input, sOutTask* task);
    // Goes on with a drain that ran out of free output tasks, one access
    // unit per free task, until the encoder is empty.
    void continueDrain();

    sSurfaceAllocator* m_allocator = nullptr;
    mfxU32 m_codecId;
    HwVideoEncoderConfig m_config{};
    MFXVideoSession m_session;                   // outlives m_pmfxENC
    std::unique_ptr<MFXVideoENCODE> m_pmfxENC;
    std::vector<mfxFrameSurface1> m_pSurfaces;   // empty until beginEncode
    mfxFrameAllocResponse m_allocResponse{};
    std::vector<std::unique_ptr<sOutTask>> m_outTasks;
    uint32_t m_bitstreamSize = 0;
    uint32_t m_maxOutTasks = kMaxOutTasks;
    std::vector<uint8_t> m_sps, m_pps, m_vps;
    int32_t m_lastStatus = 0;
    uint32_t m_firstPts = 0;
    uint32_t m_firstPtsTime = 0;
    HwOutputBufferPool m_outputPool;
    mfxVideoParam m_mfxParams{};
    HwMfxExtBufferList m_paramExtBuffers;
    HwMfxExtBufferList m_ctrlExtBuffers;
    mfxEncodeCtrl m_encodeCtrl{};
    int32_t m_lastRefOrder = 0;
    int32_t m_lastKeyOrder = 0;
    uint32_t m_refCap = 1;
    uint64_t m_finishCounter = 0;
    bool m_encoderStarted = false;   // Init succeeded and no Close since
    bool m_running = false;          // the last beginEncode succeeded: frames may be submitted
    bool m_restartPending = false;   // a restart failed; the next frame tries again
    bool m_drainPending = false;     // an end-of-stream drain waits for a free output task
};

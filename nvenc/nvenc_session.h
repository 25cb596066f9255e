// The NVIDIA encoder's session object: the state and the operations that the
// H.264 and HEVC encoders share.
//
// Class structure (single inheritance):
//   HwVideoEncoder_nvidia_base_private          state, shared operations
//   └─ nvenc::HwVideoEncoder_nvidia_version_private
//        binding (init, releaseResources), buffer pairs, lock/unlock,
//        capability dump, getPresetConfig
//        ├─ nvenc::H264Session (nvenc_h264_session.h)
//        │    ├─ NvEncodeAPI_Ver40::HwVideoEncoder_nvidia_h264_private
//        │    └─ NvEncodeAPI_Ver50::HwVideoEncoder_nvidia_h264_private
//        └─ NvEncodeAPI_Ver50::HwVideoEncoder_nvidia_hevc_private
//             (nvenc_hevc_session.h)
//
// The two class families NvEncodeAPI_Ver40:: and NvEncodeAPI_Ver50:: are one
// implementation: both namespaces name the same version class
// (HwVideoEncoder_nvidia_version_private is an alias of the one class in
// namespace nvenc), and each family's H.264 leaf is a distinct, empty final
// class over the one H.264 implementation nvenc::H264Session, so the family of
// a session can be told apart (dynamic_cast) while no code is duplicated. Both
// families fill the NVENC API 9.1 structures.
//
// For the codec classes:
//   - They fill: m_initParams (the version class's), m_encodeConfig (allocated zeroed by
//     the version class), m_hEncoder (nvEncOpenEncodeSessionEx on
//     m_openParams), m_needHeaders (true at beginEncode), m_sps/m_pps/m_vps
//     and their sizes (captureParameterSets, never more than the area),
//     m_outputs, m_pending, m_waiting, m_timestamps, m_history, the reference
//     members, m_lastPts/m_lastDts and m_lastError.
//   - They implement slots 6-8 (beginEncode, reconfigure, restartEncode),
//     10 (addRawFrame), 25-27 (captureParameterSets, parseFrameType,
//     encodePicture), and may replace 15 (releaseOutputBuffer) and 19/20
//     (createBuffers/destroyBuffers, the HEVC ring).
//   - They call: the shared steps of beginEncode and reconfigure
//     (sessionRunning ... commitReconfigure), driverPts / fillPicParams,
//     queueFinishedRecord / dropTimestamp, the codec rules
//     (nvenc_codec_rules.h),
//     queryEncodeCaps, getPresetConfig, createBuffers,
//     destroyBuffers, popFreeInput/popFreeBitstream, pushFreePair,
//     copyRawFrame, readBitstream, reset, findStartCode/startCodeBegin
//     (nvenc_bitstream.h, the one start-code scanner). A codec that makes its
//     own buffers creates and destroys them with createInputBuffer /
//     createBitstreamBuffer / destroyInputBuffer / destroyBitstreamBuffer,
//     which record each buffer's size for the bounds checks of copyRawFrame
//     and readBitstream.
//
// Threading: every operation runs on the host's calling thread, one call at a
// time, except that an asynchronous codec's output thread may lock and read
// bitstreams (lockBitstream, bitstreamBufferSize, m_outputPool) while the
// caller copies raw frames. The recorded buffer sizes are written only by
// buffer creation and destruction, which must happen while no such thread
// runs. The output-buffer registry's lock (hw_output_buffer_pool.h) is the only
// lock here; releaseOutputBuffer may come from any host thread.
//
// Ownership: the session owns its function list, its library references (RAII,
// so a session destroyed half-bound frees them), its CUDA context until
// releaseResources, every NVENC buffer it created and the data buffers of the
// records still in m_outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "hw_output_buffer_pool.h"
#include "hwvideo/hwvideo.h"
#include "nvenc/cuda_loader.h"
#include "nvenc/nvenc_function_list.h"
#include "nvenc/nvenc_ring.h"
#include "platform/platform.h"
#include "vendor/nvenc_api.h"

// ---------------------------------------------------------------------------
// Last-error codes (HwNvEncError) and their texts
// ---------------------------------------------------------------------------

enum HwNvEncError : int32_t {
    HW_NVENC_NO_ERROR = 0,
    HW_NVENC_INIT_FAILED = 1,
    HW_NVENC_QUEUE_FULL = 2,
    HW_NVENC_ENCODE_FAILED = 3,
    HW_NVENC_NO_MORE_FRAMES = 4,
    HW_NVENC_LOAD_LIBRARY_FAILED = 5,
    HW_NVENC_CREATE_SESSION_FAILED = 6,
    HW_NVENC_BUFFER_POOL_EMPTY = 7,
    HW_NVENC_BUFFER_POOL_INIT_FAILED = 8,
};

// The constant text of a code; any unknown code reads as "no error".
const char* HwNvEncErrorText(int32_t code);

// The NVENC driver library, by its Windows name (the platform layer maps it).
extern const char* const kEncodeLibName;

// ---------------------------------------------------------------------------
// Records of the session's queues
// ---------------------------------------------------------------------------

struct BufferPair {
    NV_ENC_INPUT_PTR input;
    NV_ENC_OUTPUT_PTR bitstream;
};

struct TimestampEntry {
    uint32_t pts;
    uint64_t userData;
};

struct RefHistoryEntry {
    int32_t frameNumber;
    uint32_t pts;
    int32_t markIdx;
    int32_t ltrFrameIdx;
};

namespace nvenc {

// Sizes fixed by the session's buffer layout.
constexpr uint32_t kBitstreamBufferSize = 0x200000;  // 2 MiB per bitstream buffer
constexpr uint32_t kOutputMargin = 0x8000;           // extra room of an output buffer
constexpr uint32_t kSpsArea = 1024;
constexpr uint32_t kPpsArea = 128;
constexpr uint32_t kVpsArea = 1024;

// NVENC API 9.1 version values of the structures the session fills.
constexpr uint32_t kFunctionListVersion = 0x71020009;
constexpr uint32_t kStructVersion = 0x71010009;     // open session, caps, buffers, locks, events
constexpr uint32_t kPicParamsVersion = 0xF1040009;  // picture and preset parameters
constexpr uint32_t kInitParamsVersion = 0xF1050009;
constexpr uint32_t kConfigVersion = 0xF1070009;
constexpr uint32_t kReconfigureVersion = 0xF1010009;
constexpr uint32_t kApiVersion = 0x01000009;

}  // namespace nvenc

// ---------------------------------------------------------------------------
// The session base
// ---------------------------------------------------------------------------

class HwVideoEncoder_nvidia_base_private {
public:
    HwVideoEncoder_nvidia_base_private();
    HwVideoEncoder_nvidia_base_private(const HwVideoEncoder_nvidia_base_private&) = delete;
    HwVideoEncoder_nvidia_base_private& operator=(const HwVideoEncoder_nvidia_base_private&) = delete;

    // Virtual slots, in table order.
    virtual ~HwVideoEncoder_nvidia_base_private();                                   // 0
    virtual bool init();                                                             // 1 (a bound session answers true at once)
    virtual void setConfig(const HwVideoEncoderConfig* config);                      // 2
    virtual uint32_t getVps(unsigned char* out);                                     // 3
    virtual uint32_t getSps(unsigned char* out);                                     // 4
    virtual uint32_t getPps(unsigned char* out);                                     // 5
    virtual bool beginEncode(bool start) = 0;                                        // 6
    virtual bool reconfigure(int width, int height, int bitrateKbps, int frameRate) = 0;  // 7
    virtual bool restartEncode(bool start) = 0;                                      // 8
    virtual bool reset();                                                            // 9
    virtual bool addRawFrame(const HwRawFrame* frame, int ackCount, const int* ackList,
                             int lossClass, int baseFrameNumber) = 0;                // 10
    virtual bool getEncodedFrame(HwEncodedOutputFrame* out);                         // 11
    virtual void dumpCaps() = 0;                                                     // 12
    virtual const char* getLastError();                                              // 13
    virtual bool openCudaContext() = 0;                                              // 14
    virtual void releaseOutputBuffer(const HwEncodedOutputFrame* frame);             // 15
    virtual bool loadEncodeLibrary() = 0;                                            // 16
    virtual bool releaseResources() = 0;                                             // 17
    virtual bool reservedQuery();                                                    // 18
    virtual bool createBuffers(int count) = 0;                                       // 19
    virtual bool destroyBuffers() = 0;                                               // 20
    virtual void* lockInputBuffer(NV_ENC_INPUT_PTR input, uint32_t* pitch) = 0;      // 21
    virtual NVENCSTATUS unlockInputBuffer(NV_ENC_INPUT_PTR input) = 0;               // 22
    virtual void* lockBitstream(NV_ENC_OUTPUT_PTR bitstream, uint32_t* size, uint32_t* pts,
                                uint32_t* avgQp, uint32_t* frameIdx, int32_t* pictureType) = 0;  // 23
    virtual NVENCSTATUS unlockBitstream(NV_ENC_OUTPUT_PTR bitstream) = 0;            // 24
    virtual bool captureParameterSets(const uint8_t* data, uint32_t size) = 0;      // 25
    virtual void parseFrameType(const uint8_t* data, uint32_t size, int32_t* frameType,
                                int32_t* nalRefIdc, int32_t* nalType, int32_t pictureType) = 0;  // 26

    // --- Non-virtual shared operations -------------------------------------

    // nvEncDestroyEncoder on a session handle; a refusal is logged and the
    // call tried once more, and the answer is false.
    bool destroyEncoderSession(void* encoder);

    // One capability query on the open session; true when the driver answered.
    // Without an open session nothing is asked: false, *value unchanged.
    bool queryEncodeCaps(int32_t capsToQuery, int32_t* value);
    // Fills a locked input buffer (NV12) from an I420 or NV12 raw frame. Refuses,
    // without locking, a frame of another FourCC and, with a log line, a width
    // or height of 0 or less, a frame larger than the buffer was created for,
    // a null plane, a negative stride, a given stride shorter than its plane's
    // row (luma: the width; NV12 chroma: the width; I420 chroma: half the
    // width, rounded up) or a buffer the session did not create. A source stride of
    // 0 means the frame width (I420 chroma: half the luma stride), and so
    // does a locked pitch of 0. The chroma rows go where the buffer's layout
    // puts them (after the luma rows of its created height).
    bool copyRawFrame(const HwRawFrame* frame, NV_ENC_INPUT_PTR input);
    // Turns one finished bitstream into an output record (data from
    // m_outputPool, size, frame type and NAL fields, pts, frame index, QP),
    // calling captureParameterSets on the first read-out after m_needHeaders
    // was set. A size larger than the bitstream buffer, or a length-prefixed
    // form that does not fit the output buffer (the requested size plus the
    // margin, or the pool's buffer size when that is larger), fails with a
    // log line.
    bool readBitstream(HwEncodedOutputFrame* record, NV_ENC_OUTPUT_PTR bitstream);
    // The pair given back last (back of m_freeInputs / m_freeBitstreams),
    // removed; the caller has made sure the lists are not empty.
    NV_ENC_INPUT_PTR popFreeInput();
    NV_ENC_OUTPUT_PTR popFreeBitstream();
    // Gives a pair back to the free lists, where it is taken next.
    void pushFreePair(const BufferPair& pair);

    // Creates one NVENC buffer and records its size; the status of the driver
    // call is returned through status when given. A success without a handle
    // counts as a failure (status NV_ENC_ERR_INVALID_PTR).
    bool createInputBuffer(int width, int height, NV_ENC_INPUT_PTR* out, NVENCSTATUS* status = nullptr);
    bool createBitstreamBuffer(uint32_t size, NV_ENC_OUTPUT_PTR* out, NVENCSTATUS* status = nullptr);
    // Destroys one buffer and forgets its size (null is ignored).
    void destroyInputBuffer(NV_ENC_INPUT_PTR input);
    void destroyBitstreamBuffer(NV_ENC_OUTPUT_PTR bitstream);
    void destroyBufferPair(const BufferPair& pair);

    // A buffer whose unlock the driver refused stays locked on its side; the
    // unlock is owed and tried again before the buffer is used or destroyed,
    // so one failed unlock costs only the call it happened in. These answer
    // true when nothing is owed (any more), false when the unlock still fails.
    bool settleInputLock(NV_ENC_INPUT_PTR input);
    bool settleBitstreamLock(NV_ENC_OUTPUT_PTR bitstream);

    // The recorded size of a buffer; false for a handle the session did not
    // create (or has destroyed).
    bool inputBufferSize(NV_ENC_INPUT_PTR input, int* width, int* height) const;
    bool bitstreamBufferSize(NV_ENC_OUTPUT_PTR bitstream, uint32_t* size) const;
    size_t liveBufferCount() const { return m_inputSizes.size() + m_bitstreamSizes.size(); }

    // --- State, in declaration order ----------------------------------------
    // The queues are rings whose storage a session reserves at beginEncode,
    // so that frames in steady state allocate nothing (nvenc_ring.h).

    // Null until bound; every entry calls the driver under the fault guard.
    std::unique_ptr<nvenc::NvencFunctionList> m_nvencApi;
    platform::Library m_hEncodeLib;
    int32_t m_initCount = 0;
    nvenc::CudaLoader encCuda;
    CUcontext m_cuContext = nullptr;
    void* m_hEncoder = nullptr;
    HwVideoEncoderConfig m_config;
    NV_ENC_CONFIG* m_encodeConfig = nullptr;  // owned by the version class
    nvenc::Ring<NV_ENC_INPUT_PTR> m_freeInputs;
    nvenc::Ring<NV_ENC_OUTPUT_PTR> m_freeBitstreams;
    nvenc::Ring<HwEncodedOutputFrame> m_outputs;
    nvenc::Ring<BufferPair> m_pending;
    nvenc::Ring<BufferPair> m_waiting;
    nvenc::Ring<TimestampEntry> m_timestamps;
    uint8_t m_sps[nvenc::kSpsArea];
    uint32_t m_spsSize = 0;
    uint8_t m_pps[nvenc::kPpsArea];
    uint32_t m_ppsSize = 0;
    uint8_t m_vps[nvenc::kVpsArea];
    uint32_t m_vpsSize = 0;
    bool m_needHeaders = true;
    int32_t m_lastError = HW_NVENC_NO_ERROR;
    GUID m_encodeGuid;
    HwOutputBufferPool m_outputPool;
    uint32_t m_historyBound = 0xFFFFFFFFu;
    uint32_t m_ltrSlots = 0xFFFFFFFFu;
    int32_t m_refDistance = -1;
    int32_t m_ltrMarkIdx = 0;
    int32_t m_ltrUseBitmap = 0;
    int32_t m_refAnchor = 0;
    int32_t m_baseFrame = 0;
    nvenc::Ring<RefHistoryEntry> m_history;
    int32_t m_refInvalidationCap = 0;
    int32_t m_refLimit = 1;

    // Set by loadEncodeLibrary when the NVENC library itself could not be
    // loaded (as opposed to a missing export or a failing instance call), so
    // that init can report "load library failed" after its clean-up.
    bool m_encodeLibraryMissing = false;

private:
    // Unlocks a buffer, remembering an unlock the driver refused.
    bool unlockInputOrOwe(NV_ENC_INPUT_PTR input);
    bool unlockBitstreamOrOwe(NV_ENC_OUTPUT_PTR bitstream);

    struct InputSize {
        int width;
        int height;
        bool unlockOwed;
    };
    struct BitstreamSize {
        uint32_t size;
        bool unlockOwed;
    };
    std::unordered_map<NV_ENC_INPUT_PTR, InputSize> m_inputSizes;
    std::unordered_map<NV_ENC_OUTPUT_PTR, BitstreamSize> m_bitstreamSizes;
};

// ---------------------------------------------------------------------------
// The version class, shared by both class families
// ---------------------------------------------------------------------------

namespace nvenc {

class HwVideoEncoder_nvidia_version_private : public HwVideoEncoder_nvidia_base_private {
public:
    HwVideoEncoder_nvidia_version_private();
    ~HwVideoEncoder_nvidia_version_private() override;

    void dumpCaps() override;                                                        // 12
    bool openCudaContext() override;                                                 // 14
    bool loadEncodeLibrary() override;                                               // 16
    bool releaseResources() override;                                                // 17
    bool createBuffers(int count) override;                                          // 19
    bool destroyBuffers() override;                                                  // 20
    // The lock operations answer null when the driver refuses or grants the
    // lock without an address; such a lock holds nothing, so it is not undone.
    void* lockInputBuffer(NV_ENC_INPUT_PTR input, uint32_t* pitch) override;         // 21
    NVENCSTATUS unlockInputBuffer(NV_ENC_INPUT_PTR input) override;                  // 22
    void* lockBitstream(NV_ENC_OUTPUT_PTR bitstream, uint32_t* size, uint32_t* pts,
                        uint32_t* avgQp, uint32_t* frameIdx, int32_t* pictureType) override;  // 23
    NVENCSTATUS unlockBitstream(NV_ENC_OUTPUT_PTR bitstream) override;               // 24
    // lockBitstream with the driver's status, optionally without waiting: with
    // doNotWait the driver answers NV_ENC_ERR_LOCK_BUSY while the picture is
    // not finished.
    void* lockBitstreamStatus(NV_ENC_OUTPUT_PTR bitstream, bool doNotWait, NVENCSTATUS* status, uint32_t* size,
                              uint32_t* pts, uint32_t* avgQp, uint32_t* frameIdx, int32_t* pictureType);
    virtual NVENCSTATUS encodePicture(NV_ENC_INPUT_PTR input, NV_ENC_OUTPUT_PTR bitstream,
                                      int width, int height, uint32_t pts, uint32_t flags,
                                      int frameIdx) = 0;                             // 27

    // Creates one input buffer of width x height and one bitstream buffer,
    // printing the driver's refusal; nothing is left behind on failure.
    bool createPair(int width, int height, BufferPair* out);

    // Reads the driver's configuration of one preset of m_encodeGuid into *out;
    // false (and *out untouched) when the driver refuses.
    bool getPresetConfig(const GUID& preset, NV_ENC_CONFIG* out);

    // Queues a finished picture's record in m_outputs with its decoding time
    // (decodeTime, nvenc_codec_rules.h: from the oldest timestamp entry still
    // outstanding, pictures `step` ms apart) and the host data of its own
    // timestamp entry, which it removes.
    void queueFinishedRecord(HwEncodedOutputFrame record, uint32_t step);
    // Removes the first timestamp entry of pts: a lost picture takes its entry
    // with it, so that later decoding times are computed from pictures still
    // outstanding.
    void dropTimestamp(uint32_t pts);

    // --- Steps of beginEncode and reconfigure the codecs share --------------
    // logPrefix names the codec in log lines ("" or "HEVC ").

    // True, with a log line, while a session runs: a second one would
    // overwrite the handle of the running one, which then could never be
    // ended; restartEncode is the way to start again.
    bool sessionRunning(const char* logPrefix);
    // nvEncOpenEncodeSessionEx on m_openParams into m_hEncoder; a refusal is
    // printed and leaves no handle.
    bool openEncodeSession();
    // Zeroes m_encodeConfig (versioned) and reads the preset into it: a preset
    // the driver does not give leaves the defaults of the fields the codec
    // sets, never stale data (logged).
    void startFromPreset(const GUID& preset, const char* logPrefix);
    // The fields of m_initParams that beginEncode sets for every codec: the
    // size and frame rate of m_config, the preset, picture-type decision by
    // the driver, the mode and the maximum encode size (the codec's rounding).
    // Then the size against the GPU's limits (checkSizeLimits, the upper ones
    // against the maximum encode size); a refusal ends the session.
    bool fillInitParams(const GUID& preset, uint32_t maxWidth, uint32_t maxHeight, bool async);
    // The configuration fields every codec sets: GOP length, no B-frames,
    // quarter-pel motion, frame mode, rate control and bit rates of m_config,
    // no VBV, adaptive quantisation.
    void applyCommonConfig();
    // nvEncInitializeEncoder on m_initParams; a refusal sets "init failed"
    // and ends the session.
    bool initializeEncoder();
    // createBuffers(count); a failure sets "buffer pool init failed" and ends
    // the session, success clears the last error.
    bool createSessionBuffers(int count);
    // Ends a session that beginEncode opened but could not start: its buffers
    // and the session itself, so that a later beginEncode starts from nothing.
    void abandonSession();
    // The driver's reconfiguration prepared on copies of the running
    // parameters (new size, frame rate, both bit rates, no VBV), kept only
    // when the driver takes it (commitReconfigure), so a refusal leaves the
    // running parameters as they were. params->reInitEncodeParams points at
    // *config.
    void prepareReconfigure(uint32_t width, uint32_t height, int bitrateKbps, int frameRate,
                            NV_ENC_RECONFIGURE_PARAMS* params, NV_ENC_CONFIG* config);
    void commitReconfigure(const NV_ENC_INITIALIZE_PARAMS& init, const NV_ENC_CONFIG& config);

    // --- Flush ---------------------------------------------------------------

    // The flush the driver needs before any resource of a session that has
    // encoded is freed: a picture without input and output buffer carrying
    // the end-of-stream flag, which makes the driver finish every picture it
    // holds (B-frames included). An asynchronous session passes a registered
    // completion event, which the driver signals once the pictures submitted
    // before are done. Sent only when a picture was submitted since the last
    // flush (m_flushOwed); a refusal is logged and answers false.
    bool flushEncoder(platform::Handle completionEvent, const char* logPrefix);
    bool m_flushOwed = false;

    // --- Submission ---------------------------------------------------------

    // The time the driver is given for a frame: strictly increasing even when
    // the host repeats a timestamp or goes back.
    uint32_t driverPts(uint32_t timestamp) const { return timestamp > m_lastPts ? timestamp : m_lastPts + 1u; }
    // The picture parameters every codec submits with (zeroed first): the
    // NV12 frame of width x height in input, encoded into bitstream, with the
    // host's end-of-stream or forced-IDR flag, its frame index and pts; no
    // pitch, no completion event, the picture type left to the driver.
    void fillPicParams(NV_ENC_PIC_PARAMS* params, NV_ENC_INPUT_PTR input, NV_ENC_OUTPUT_PTR bitstream, int width,
                       int height, uint32_t pts, uint32_t flags, int frameIdx) const;

    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS m_openParams;
    NV_ENC_INITIALIZE_PARAMS m_initParams;
    uint32_t m_lastPts = 0;
    uint32_t m_lastDts = 0;
};

}  // namespace nvenc

namespace nvenc {
// The first NVENC entry the encoder calls that the function list leaves null,
// or null when every one is filled.
const char* missingFunctionListEntry(const NV_ENCODE_API_FUNCTION_LIST& list);
}  // namespace nvenc

namespace NvEncodeAPI_Ver40 {
using HwVideoEncoder_nvidia_version_private = nvenc::HwVideoEncoder_nvidia_version_private;
}
namespace NvEncodeAPI_Ver50 {
using HwVideoEncoder_nvidia_version_private = nvenc::HwVideoEncoder_nvidia_version_private;
}

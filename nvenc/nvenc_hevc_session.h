// The NVIDIA HEVC encoder session (NvEncodeAPI_Ver50 family only).
//
// The encoder never blocks the host's thread on the driver. It owns a ring of
// buffer sets (createBuffers makes 8, the ring uses 7), as many input buffers
// as the ring can use sets, and an output thread: addRawFrame copies a frame
// into the input buffer freed last and submits it with the next free set; the
// output thread takes the submitted sets in submission order, waits until the
// driver has finished each picture, copies its access unit into a buffer of
// m_outputPool, queues the record in m_finishedFrames and decides whether the
// picture stays a reference (reference invalidation by the host's loss class).
// Finished records reach m_outputs, which getEncodedFrame reads, at the next
// addRawFrame or getEncodedFrame, and at the end of the stream.
//
// Input buffers are not tied to sets. Those no picture reads wait on a small
// stack (m_freeInputs), the one freed last on top: a submission takes the top
// one, so the frame copy writes a buffer that is still in cache instead of
// the next of eight cold ones, and the set keeps it (BufferSet::input) until
// its picture is finished. Every set the ring can use holds at most one input
// buffer and the set being submitted holds none, so the stack is never empty
// at a submission.
//
// How the thread learns that a picture is finished depends on the driver:
//   - asynchronous mode, where NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT answers 1
//     (NVIDIA's Windows driver): each set has an auto-reset completion event
//     registered with the encoder; the thread waits for it in slices and then
//     locks the bitstream;
//   - synchronous mode otherwise (the Linux driver has no asynchronous mode):
//     no events; the thread locks each bitstream without waiting (doNotWait),
//     trying again every kLockRetryMs while the driver answers
//     NV_ENC_ERR_LOCK_BUSY (the picture is not finished).
// Either way the thread gives a picture up after kCompletionBoundMs (or at
// the stop request). A picture that yields no record (given up, its lock
// refused, its unit too large, no output buffer) is invalidated as a
// reference at once and never becomes the anchor, so that no later picture is
// predicted from a picture the receiver never gets. A set whose picture was
// given up may still be written by the driver, and the picture's input buffer
// still read: the set is "abandoned", keeps that input buffer, and neither is
// used again until the driver is done with the picture (its event fired, or
// its lock no longer busy); the spare eighth set takes its slot when free.
//
// Teardown (endEncode, restart, a size change, release): the encoder is
// flushed first (flushEncoder, with a ring event of its own in asynchronous
// mode), the pictures in the ring are finished (bounded), and only then is
// the thread stopped and the sets destroyed. Records still inside at
// endEncode are discarded with a log line saying how many.
//
// The parameter sets (VPS, SPS, PPS) are one unit: captured from one access
// unit, stored together under m_ringMutex, handed out under it; a size change
// empties the unit until the new sets are captured.
//
// Threading:
//   - Host thread: every public operation (beginEncode, reconfigure,
//     restartEncode, reset, addRawFrame, getEncodedFrame, the parameter-set
//     getters, createBuffers, destroyBuffers). Calls on one session must not
//     overlap. releaseOutputBuffer may come from any host thread (the pool
//     has its own lock).
//   - Output thread (m_outputThread, started by createBuffers, stopped and
//     joined by destroyBuffers): outputThreadMain, collectOutput,
//     captureParameterSets.
//   - m_ringMutex guards the ring counters and indices, the slot-to-set map
//     and the spare, the sets' abandoned marks and input buffers, the stack
//     of free input buffers, m_finishedFrames and the parameter-set areas
//     (m_vps/m_sps/m_pps and their sizes) while a thread runs. It is never held while the pool's lock is taken or a driver call
//     runs. The reference state the two threads share (distance, base,
//     anchor) and the header-capture flags are atomics. The host thread may
//     ask the driver about an abandoned set (reclaimSet) while the output
//     thread collects another.
//   - Per frame the host takes the ring mutex to take a slot and an input
//     buffer and to count the slot ready, and once more to take every
//     finished record at once (only when the thread has queued one:
//     m_finishedCount); it wakes the thread only when the thread waits
//     (m_outputWaiting). The thread queues a picture, frees its slot and
//     input buffer and takes the next ready slot in one step, and signals
//     m_progressEvent only while the host waits for it (m_hostWaiting).
//   - Every wait is bounded: the thread's wait for a submitted set (2 s
//     slices, woken at once by a submission or the stop request), its wait
//     for a completion event or for a busy lock (slices, re-checking the stop
//     request, giving up after kCompletionBoundMs with a log line), and the
//     host's waits for the flush and for the ring to empty (end of stream,
//     reconfiguration, shutdown; kDrainBoundMs together) all use the
//     platform layer's events, sleeps and clock.
//
// Allocation: the per-frame bookkeeping (m_finishedFrames, and the base's
// m_timestamps and m_outputs) lives in rings (nvenc_ring.h) that createBuffers
// reserves, so frames in steady state allocate nothing; destroyBuffers and
// the destructor allocate nothing either.
//
// Ownership: the session owns its buffer sets (bitstream buffer, completion
// event), its input buffers, the output thread, and the data buffers of the
// records in m_finishedFrames. Sets and input buffers are created and
// destroyed together, only while no output thread runs. An input buffer is
// on the free stack or with exactly one set: from the submission that took it
// until its picture is collected, or, for a picture given up, until the
// driver is done with it (reclaimSet).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "nvenc/nvenc_session.h"

namespace NvEncodeAPI_Ver50 {

class HwVideoEncoder_nvidia_hevc_private final : public nvenc::HwVideoEncoder_nvidia_version_private {
public:
    // Sets createBuffers makes, and the slots of the ring (one set is spare).
    static constexpr int kBufferSetCount = 8;
    static constexpr uint32_t kRingSize = 7;
    // The output thread's wait for a submitted set, in one slice.
    static constexpr uint32_t kReadyWaitMs = 2000;
    // The wait for one picture's completion event: slice and bound.
    static constexpr uint32_t kCompletionSliceMs = 50;
    static constexpr uint32_t kCompletionBoundMs = 5000;
    // The host's wait for every submitted picture to be finished.
    static constexpr uint32_t kDrainBoundMs = 5000;
    // Synchronous mode: the pause between two locks of an unfinished picture.
    static constexpr uint32_t kLockRetryMs = 1;

    HwVideoEncoder_nvidia_hevc_private();
    ~HwVideoEncoder_nvidia_hevc_private() override;

    uint32_t getVps(unsigned char* out) override;                                    // 3
    uint32_t getSps(unsigned char* out) override;                                    // 4
    uint32_t getPps(unsigned char* out) override;                                    // 5
    bool beginEncode(bool start) override;                                           // 6
    bool reconfigure(int width, int height, int bitrateKbps, int frameRate) override;  // 7
    bool restartEncode(bool start) override;                                         // 8
    bool reset() override;                                                           // 9
    bool addRawFrame(const HwRawFrame* frame, int ackCount, const int* ackList, int lossClass,
                     int baseFrameNumber) override;                                  // 10
    bool getEncodedFrame(HwEncodedOutputFrame* out) override;                        // 11
    bool createBuffers(int count) override;                                          // 19
    bool destroyBuffers() override;                                                  // 20
    bool captureParameterSets(const uint8_t* data, uint32_t size) override;         // 25
    // Not used by this encoder (the output thread classifies); answers the
    // frame type of the picture-type table.
    void parseFrameType(const uint8_t* data, uint32_t size, int32_t* frameType, int32_t* nalRefIdc,
                        int32_t* nalType, int32_t pictureType) override;             // 26
    // Not used by this encoder (addRawFrame submits with the set's event).
    NVENCSTATUS encodePicture(NV_ENC_INPUT_PTR input, NV_ENC_OUTPUT_PTR bitstream, int width, int height,
                              uint32_t pts, uint32_t flags, int frameIdx) override;  // 27

    // The frame type of an NVENC picture type (B pictures are HW_FRAME_B).
    static int32_t frameTypeOf(int32_t pictureType);

    struct BufferSet {
        NV_ENC_OUTPUT_PTR bitstreamBuffer = nullptr;
        platform::Handle completionEvent = nullptr;  // asynchronous mode only
        bool eventRegistered = false;
        uint32_t pts = 0;  // the pts submitted with the set's current picture
        // Its picture was given up while the driver may still write the set
        // (guarded by m_ringMutex).
        bool abandoned = false;
        // The input buffer its picture was submitted with, until the driver
        // is done with it; null otherwise (guarded by m_ringMutex).
        NV_ENC_INPUT_PTR input = nullptr;
    };
    // What makeSets makes for one ring.
    struct RingBuffers {
        std::vector<BufferSet> sets;
        std::vector<NV_ENC_INPUT_PTR> inputs;
        BufferSet flush;  // asynchronous mode: the flush event
    };
    // One collected slot, in submission order: its record, or none when the
    // picture was lost (its timestamp entry is then dropped).
    struct FinishedFrame {
        HwEncodedOutputFrame record;
        bool hasRecord;
        uint32_t submittedPts;
    };

    uint32_t m_ringSize = kRingSize;
    uint32_t m_readyCount = 0;
    uint32_t m_inFlightCount = 0;
    uint32_t m_submitIndex = 0;
    uint32_t m_collectIndex = 0;
    // The set of each ring slot, and the spare set (kNoSpare when the ring
    // has none); a slot whose set was abandoned takes the spare (guarded by
    // m_ringMutex; written by the output thread, and by startRing while no
    // thread runs).
    static constexpr uint32_t kNoSpare = 0xFFFFFFFFu;
    uint32_t m_slotSets[kRingSize] = {};
    uint32_t m_spareSet = kNoSpare;
    // Reserved by createBuffers (nvenc_ring.h), so frames allocate nothing.
    nvenc::Ring<FinishedFrame> m_finishedFrames;
    // Host thread only: the records moveFinishedFrames took in one step
    // (exchanged with m_finishedFrames under the ring mutex).
    nvenc::Ring<FinishedFrame> m_takenFrames;
    // The size of m_finishedFrames, written under the ring mutex; the host
    // reads it without the mutex to skip taking it when nothing is finished.
    std::atomic<uint32_t> m_finishedCount{0};
    // The output thread waits on m_ringCondition (guarded by m_ringMutex): a
    // submission wakes it only then.
    bool m_outputWaiting = false;
    // The host waits for the thread's progress (waitForIdle): the thread
    // signals m_progressEvent after a picture only then.
    std::atomic<bool> m_hostWaiting{false};
    std::condition_variable m_ringCondition;
    std::thread m_outputThread;
    mutable std::mutex m_ringMutex;
    std::atomic<bool> m_stopOutput{false};
    std::vector<BufferSet> m_bufferSets;
    // The ring's input buffers: one per set it can use (at most
    // kBufferSetCount).
    std::vector<NV_ENC_INPUT_PTR> m_inputBuffers;
    // The input buffers no picture reads, the one freed last at the top
    // (index m_freeInputCount - 1); guarded by m_ringMutex.
    NV_ENC_INPUT_PTR m_freeInputs[kBufferSetCount] = {};
    uint32_t m_freeInputCount = 0;
    // Asynchronous mode: the event the driver signals when a flush is done,
    // registered with the ring (only its event fields are used).
    BufferSet m_flushSet;

    // True when beginEncode initialised the encoder in asynchronous mode.
    bool m_asyncMode = false;
    // Reference state shared with the output thread.
    std::atomic<int32_t> m_sharedRefDistance{1};
    std::atomic<int32_t> m_sharedBaseFrame{0};
    std::atomic<int32_t> m_sharedRefAnchor{0};
    // Capture the parameter sets from the next access unit that carries
    // them (set by beginEncode and by a size change, cleared by the output
    // thread once they are stored).
    std::atomic<bool> m_captureHeaders{false};

private:
    // What collecting one picture gave: a record, a picture lost (its lock
    // refused, its unit too large, no output buffer), or a picture given up
    // unfinished (the driver may still write its set).
    enum class Collected { Record, Lost, GivenUp };
    void outputThreadMain();
    Collected collectOutput(HwEncodedOutputFrame* record, BufferSet& set);
    // Waits for the set's completion event in slices: Record when it fired,
    // GivenUp after the bound or on the stop request, Lost when the wait
    // itself fails.
    Collected waitForCompletion(const BufferSet& set);
    // Whether to stop waiting for a picture: on the stop request, or once
    // kCompletionBoundMs have passed since start (logged either way).
    bool givingUp(uint32_t start, uint32_t pts) const;
    // Synchronous mode: locks the set's bitstream without waiting, again
    // every kLockRetryMs while the driver answers busy; GivenUp after the
    // bound or on the stop request.
    Collected lockWhenFinished(BufferSet& set, const uint8_t** data, uint32_t* size, uint32_t* pts, uint32_t* avgQp,
                               uint32_t* frameIdx, int32_t* pictureType);
    // The loss-class rule for a picture that reached a record: a new anchor,
    // or invalidated as a reference.
    void invalidateReference(HwEncodedOutputFrame* record, uint32_t pts);
    // nvEncInvalidateRefFrames for one picture (a failure is printed).
    void invalidatePicture(uint32_t pts);
    // The driver may still write the set of a slot whose picture was given
    // up: it is marked abandoned, and the spare set takes the slot if free.
    void abandonSlot(uint32_t slot, uint32_t setIndex);
    // Whether the driver is done with an abandoned set (its completion event
    // fired, or its bitstream no longer busy); clears the mark and gives its
    // input buffer back when so.
    bool reclaimSet(uint32_t setIndex);
    // The free input buffer freed last (null when none), and the give-back
    // of one to the top of the stack; both under m_ringMutex.
    NV_ENC_INPUT_PTR takeFreeInput();
    void giveBackInput(NV_ENC_INPUT_PTR input);
    // Drains, with the bound, the pictures already accepted so that they
    // reach m_outputs (the end of a stream).
    void drainAccepted();
    // Flushes the encoder and waits, within the bound, until it and the
    // pictures in the ring are finished.
    void flushRing();
    // The submission of one frame (addRawFrame's steps after the reference
    // state); false when it is refused.
    bool submitFrame(const HwRawFrame* frame);
    // Empties the parameter-set unit (a size change).
    void clearParameterSets();
    // Moves every finished record into m_outputs with its decoding time and
    // host data, and drops the timestamp entries of lost pictures.
    void moveFinishedFrames();
    // Moves every record of m_finishedFrames into m_takenFrames in one step
    // under the ring mutex; false when there is none.
    bool takeFinishedFrames();
    // The output thread takes the next submitted slot (under the ring mutex);
    // false when none is ready or the thread is to stop.
    bool takeReadySlot(uint32_t* index, uint32_t* setIndex);
    // Waits until the output thread has finished every submitted picture;
    // false after the bound.
    bool waitForIdle(uint32_t boundMs);
    // Makes `count` sets, an input buffer of the given picture size for each
    // of the first kBufferSetCount, and in asynchronous mode the flush event;
    // on failure frees what it made and answers false.
    bool makeSets(int count, int width, int height, bool async, RingBuffers* out);
    // Registers a new completion event in set (asynchronous mode).
    bool makeEvent(BufferSet* set);
    void freeSets(std::vector<BufferSet>* sets, std::vector<NV_ENC_INPUT_PTR>* inputs, BufferSet* flush);
    // Installs the buffers as the ring, every input buffer free, and starts
    // the output thread; when the thread cannot be started the buffers are
    // freed, with a log line naming the caller.
    bool startRing(RingBuffers ring, const char* caller);
    // Stops and joins the output thread (after a bounded wait for the
    // pictures still in the ring).
    void stopOutputThread();

    // Signalled by the output thread after a finished slot while the host
    // waits for it (m_hostWaiting), and when it ends.
    platform::UniqueHandle m_progressEvent;
};

}  // namespace NvEncodeAPI_Ver50

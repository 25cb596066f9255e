// The NVIDIA H.264 encoder session: one implementation, nvenc::H264Session,
// serves both class families; NvEncodeAPI_Ver40:: and NvEncodeAPI_Ver50::
// each name it through an empty final leaf so the family stays visible.
//
// The encoder is synchronous: every operation runs on the host's calling
// thread and blocks inside the driver; it starts no thread and takes no lock
// of its own (m_outputPool's lock is taken inside the pool, so
// releaseOutputBuffer may come from another host thread). Calls on one
// session must not overlap.
//
// Life of a session: beginEncode opens the NVENC session, sets the
// configuration (low-latency preset, rate control, long-term references, the
// option string), initialises the encoder and creates the buffer pairs; a
// failure after the session was opened ends it again. addRawFrame copies a
// frame into a free pair, chooses the long-term reference it may use from
// the host's acknowledgements, submits it and finishes the oldest submitted
// picture (every one at the end of the stream) into m_outputs.
//
// Before any buffer of a session that has encoded is destroyed (endEncode,
// restart, a size change, release) the encoder is flushed (flushEncoder) and
// every picture it held is read out: at a size change those pictures reach
// the host, at the end of a session the records left are discarded with a
// log line. An end-of-stream frame that is refused flushes and reads out the
// pictures already accepted all the same.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvenc/nvenc_session.h"

namespace nvenc {

class H264Session : public HwVideoEncoder_nvidia_version_private {
public:
    // Pictures in flight at most: held in m_outputs, m_pending and m_waiting
    // together (15 queued and one being submitted). The per-frame bookkeeping
    // is sized by it, so frames allocate nothing.
    static constexpr size_t kMaxPictures = 16;

    H264Session();
    ~H264Session() override;

    bool beginEncode(bool start) override;                                           // 6
    bool reconfigure(int width, int height, int bitrateKbps, int frameRate) override;  // 7
    bool restartEncode(bool start) override;                                         // 8
    bool reset() override;                                                           // 9
    bool addRawFrame(const HwRawFrame* frame, int ackCount, const int* ackList, int lossClass,
                     int baseFrameNumber) override;                                  // 10
    void releaseOutputBuffer(const HwEncodedOutputFrame* frame) override;            // 15
    bool captureParameterSets(const uint8_t* data, uint32_t size) override;         // 25
    void parseFrameType(const uint8_t* data, uint32_t size, int32_t* frameType, int32_t* nalRefIdc,
                        int32_t* nalType, int32_t pictureType) override;             // 26
    NVENCSTATUS encodePicture(NV_ENC_INPUT_PTR input, NV_ENC_OUTPUT_PTR bitstream, int width, int height,
                              uint32_t pts, uint32_t flags, int frameIdx) override;  // 27

    // Finishes the oldest picture of m_pending (the caller has found it not
    // empty): reads its output into a record with decoding time and host
    // data, queues the record and frees the pair.
    void finishOldestPicture();

    // Buffer pairs of this session: bFrames + 2, or more when the option
    // string asks for more B-frames than the configuration record.
    int m_pairCount = 0;
    // The picture size the current pairs were created for. A pair held across
    // a size change comes back with buffers of the old size; it is destroyed
    // then (the pairs created at the change replace it) rather than left to
    // refuse frames of the new size.
    int m_pairWidth = 0;
    int m_pairHeight = 0;

private:
    // addRawFrame's steps; false when the frame is refused.
    bool submitFrame(const HwRawFrame* frame, int ackCount, const int* ackList, int lossClass, int baseFrameNumber);
    // Flushes the encoder and reads out every picture it held (into
    // m_outputs).
    void finishEveryPicture();
    // Moves the pictures held for B-frames, and then anchor when given, to
    // m_pending as one batch: the driver has coded them.
    void releaseBatch(const BufferPair* anchor);
    // Chooses the long-term reference of one picture (m_refDistance,
    // m_refAnchor, m_ltrMarkIdx, m_ltrUseBitmap).
    void chooseLongTermReference(int32_t frameNumber, int ackCount, const int* ackList, int lossClass,
                                 int32_t baseFrameNumber);
    int pairCount() const;
    void reserveQueues();
    bool captureParameterSetsOnce(const uint8_t* data, uint32_t size);

    // Pictures the driver released together: the pictures held for B-frames
    // and the anchor that released them. The driver fills their bitstream
    // buffers in coding order, so a buffer whose read-out fails does not tell
    // which of them was lost; once every buffer of the batch is finished, the
    // batch's timestamp entries still left are those of lost pictures.
    struct Batch {
        uint64_t id = 0;                 // 0: a free slot
        uint32_t pts[kMaxPictures] = {}; // presentation times submitted in the batch
        size_t count = 0;
        size_t unfinished = 0;           // its buffers not yet finished
        bool lost = false;               // a read-out of the batch failed
    };
    // A picture that never reaches the host: invalidated in the driver and
    // marked lost in the history, so that nothing is predicted from it.
    void forgetLostPicture(uint32_t pts);
    // Releases one finished buffer from its batch; the last one of a batch
    // with a failed read-out drops the entries of its lost pictures.
    void finishSubmission(NV_ENC_OUTPUT_PTR bitstream, bool readOut);
    // Gives a finished pair back to the free lists, or destroys it when its
    // buffers are of another size than the current pairs'.
    void returnPair(const BufferPair& pair);

    // Per bitstream buffer in flight: its presentation time and batch.
    struct Submission {
        NV_ENC_OUTPUT_PTR bitstream = nullptr;  // null: a free slot
        uint32_t pts = 0;
        uint64_t batch = 0;  // 0 while the picture waits in m_waiting
    };
    Submission* findSubmission(NV_ENC_OUTPUT_PTR bitstream);
    // Records a submitted buffer (replacing an earlier record of it).
    void recordSubmission(NV_ENC_OUTPUT_PTR bitstream, uint32_t pts);
    Batch* findBatch(uint64_t id);
    Batch* openBatch();
    void clearSubmissions();

    Submission m_submissions[kMaxPictures];
    Batch m_batches[kMaxPictures];
    uint64_t m_nextBatch = 1;
    // After a size change: keep trying to capture the parameter sets until
    // an output carries them.
    bool m_recaptureHeaders = false;
};

}  // namespace nvenc

namespace NvEncodeAPI_Ver40 {
class HwVideoEncoder_nvidia_h264_private final : public nvenc::H264Session {};
}  // namespace NvEncodeAPI_Ver40

namespace NvEncodeAPI_Ver50 {
class HwVideoEncoder_nvidia_h264_private final : public nvenc::H264Session {};
}  // namespace NvEncodeAPI_Ver50

// The NVENC stand-in's reference model (synthetic mode): the decoded picture
// buffer of the configured size, prediction from the most recent valid
// reference, invalidation of a picture and of what was reconstructed from
// it, intra coding when no reference is left, and the H.264 long-term slots
// the picture parameters mark and use.

#include "nvenc_sim_fixture.h"

#include <vector>

namespace {

using simtest::NvencSimFixture;

class NvencReferenceTest : public NvencSimFixture {
protected:
    // Encodes one picture into the pair, with the H.264 long-term fields.
    NVENCSTATUS encodeLtr(const Pair& pair, uint32_t frameIdx, bool mark, uint32_t markIdx, bool use,
                          uint32_t bitmap, uint32_t flags = 0) {
        NV_ENC_PIC_PARAMS p = picParams(pair, frameIdx, 100 + frameIdx, flags);
        NV_ENC_PIC_PARAMS_H264& h = p.codecPicParams.h264PicParams;
        h.ltrMarkFrame = mark ? 1 : 0;
        h.ltrMarkFrameIdx = markIdx;
        h.ltrUseFrames = use ? 1 : 0;
        h.ltrUseFrameBitmap = bitmap;
        return api.nvEncEncodePicture(encoder, &p);
    }
    // Reads the picture out, so the pair can take the next.
    void readOut(const Pair& pair) {
        NV_ENC_LOCK_BITSTREAM lock;
        ASSERT_EQ(read(pair.output, &lock, nullptr), NV_ENC_SUCCESS);
    }
    HwSimNvencReferenceRecord reference(int index) {
        HwSimNvencReferenceRecord r{};
        EXPECT_EQ(nv().referenceRecord(index, &r), 0) << index;
        return r;
    }
    // -1 for intra, else the submission the picture was predicted from.
    int predictedFrom(int index) {
        const HwSimNvencReferenceRecord r = reference(index);
        return r.intra ? -1 : r.refSubmission;
    }
};

// HEVC with a buffer of two: each picture from the newest valid reference; an
// invalidated picture and what was reconstructed from it are skipped; with
// nothing valid left the picture is intra; an IDR empties the buffer.
TEST_F(NvencReferenceTest, PredictionFollowsTheBufferAndInvalidation) {
    start(NV_ENC_CODEC_HEVC_GUID, 64, 48, false, 1, 100,
          [](NV_ENC_CONFIG& c) { c.encodeCodecConfig.hevcConfig.maxNumRefFramesInDPB = 2; });
    const Pair pair = makePair();
    auto next = [&](uint32_t i, uint32_t flags = 0) {
        ASSERT_EQ(encode(pair, i, 100 + i, flags), NV_ENC_SUCCESS);
        readOut(pair);
    };
    next(0);
    next(1);
    next(2);
    EXPECT_EQ(predictedFrom(0), -1);
    EXPECT_EQ(reference(0).pictureType, NV_ENC_PIC_TYPE_IDR);
    EXPECT_EQ(predictedFrom(1), 0);
    EXPECT_EQ(predictedFrom(2), 1);
    ASSERT_EQ(api.nvEncInvalidateRefFrames(encoder, 102), NV_ENC_SUCCESS);
    EXPECT_EQ(reference(2).invalid, 1);
    next(3);  // buffer {1, 2}: 2 is invalid
    EXPECT_EQ(predictedFrom(3), 1);
    // Invalidating 1 invalidates 3, reconstructed from it; buffer {2, 3}.
    ASSERT_EQ(api.nvEncInvalidateRefFrames(encoder, 101), NV_ENC_SUCCESS);
    EXPECT_EQ(reference(1).invalid, 1);
    EXPECT_EQ(reference(3).invalid, 1);
    EXPECT_EQ(reference(0).invalid, 0);
    next(4);
    EXPECT_EQ(predictedFrom(4), -1);
    EXPECT_EQ(reference(4).pictureType, NV_ENC_PIC_TYPE_P);  // intra, not an IDR
    next(5);
    EXPECT_EQ(predictedFrom(5), 4);
    next(6, NV_ENC_PIC_FLAG_FORCEIDR);
    EXPECT_EQ(predictedFrom(6), -1);
    next(7);
    EXPECT_EQ(predictedFrom(7), 6);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(reference(i).submission, i);
    EXPECT_EQ(nv().violationCount(), 0);
    destroyPair(pair);
}

// H.264 long-term references: a marked picture takes its slot (replacing the
// one there), a picture that asks for slots is predicted from the newest
// valid picture they hold, and from the newest valid reference when they
// hold none; a slot outside ltrNumFrames is a violation.
TEST_F(NvencReferenceTest, LongTermSlotsFollowThePictureParameters) {
    start(NV_ENC_CODEC_H264_GUID, 64, 48, false, 1, 100, [](NV_ENC_CONFIG& c) {
        NV_ENC_CONFIG_H264& h = c.encodeCodecConfig.h264Config;
        h.maxNumRefFrames = 3;
        h.enableLTR = 1;
        h.ltrNumFrames = 2;
    });
    const Pair pair = makePair();
    struct Step {
        bool mark;
        uint32_t markIdx;
        bool use;
        uint32_t bitmap;
        int from;       // predicted from (-1 intra)
        int slotTaken;  // long-term slot it took (-1 none)
        int askedUsed;
    };
    const Step steps[] = {
        {true, 0, false, 0, -1, 0, 0},      // 0: IDR into slot 0
        {true, 1, true, 1u << 0, 0, 1, 1},  // 1: from slot 0
        {true, 0, true, 1u << 1, 1, 0, 1},  // 2: from slot 1, replaces 0 in slot 0
        {false, 0, true, 1u << 0, 2, -1, 1},  // 3: from slot 0 (picture 2), short-term
        {false, 0, true, 1u << 1, 1, -1, 1},  // 4: from slot 1, though 3 is newer
    };
    for (uint32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(encodeLtr(pair, i, steps[i].mark, steps[i].markIdx, steps[i].use, steps[i].bitmap),
                  NV_ENC_SUCCESS);
        readOut(pair);
        EXPECT_EQ(predictedFrom(static_cast<int>(i)), steps[i].from);
        EXPECT_EQ(reference(static_cast<int>(i)).longTermSlot, steps[i].slotTaken);
        EXPECT_EQ(reference(static_cast<int>(i)).askedUsed, steps[i].askedUsed);
    }
    EXPECT_EQ(reference(3).refLongTermSlot, 0);
    // Picture 2 (slot 0) invalidated, and 3 with it: slot 0 names nothing
    // valid, so picture 5 comes from the newest valid reference, 4.
    ASSERT_EQ(api.nvEncInvalidateRefFrames(encoder, 102), NV_ENC_SUCCESS);
    EXPECT_EQ(reference(3).invalid, 1);
    ASSERT_EQ(encodeLtr(pair, 5, false, 0, true, 1u << 0), NV_ENC_SUCCESS);
    readOut(pair);
    EXPECT_EQ(predictedFrom(5), 4);
    EXPECT_EQ(reference(5).askedUsed, 0);
    EXPECT_EQ(reference(5).askedBitmap, 1u);
    EXPECT_EQ(nv().violationCount(), 0);
    ASSERT_EQ(encodeLtr(pair, 6, true, 2, false, 0), NV_ENC_SUCCESS);
    readOut(pair);
    EXPECT_EQ(nv().violationCount(), 1);
    destroyPair(pair);
}

// B pictures are predicted like the others but never become references.
TEST_F(NvencReferenceTest, BPicturesAreNoReferences) {
    start(NV_ENC_CODEC_H264_GUID, 64, 48, false, 2, 100,
          [](NV_ENC_CONFIG& c) { c.encodeCodecConfig.h264Config.maxNumRefFrames = 4; });
    std::vector<Pair> pairs;
    for (int i = 0; i < 4; ++i) pairs.push_back(makePair());
    ASSERT_EQ(encode(pairs[0], 0, 100), NV_ENC_SUCCESS);
    ASSERT_EQ(encode(pairs[1], 1, 101), NV_ENC_ERR_NEED_MORE_INPUT);
    ASSERT_EQ(encode(pairs[2], 2, 102), NV_ENC_SUCCESS);
    ASSERT_EQ(encode(pairs[3], 3, 103, NV_ENC_PIC_FLAG_EOS), NV_ENC_SUCCESS);
    // Coding order: 0, 2, 1, 3.
    ASSERT_EQ(nv().referenceCount(), 4);
    const int submissions[] = {0, 2, 1, 3};
    const int from[] = {-1, 0, 2, 2};
    const int isReference[] = {1, 1, 0, 1};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(reference(i).submission, submissions[i]) << i;
        EXPECT_EQ(predictedFrom(i), from[i]) << i;
        EXPECT_EQ(reference(i).reference, isReference[i]) << i;
    }
    for (const Pair& pair : pairs) {
        readOut(pair);
        destroyPair(pair);
    }
}

}  // namespace

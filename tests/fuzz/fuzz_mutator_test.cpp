// The decoder fuzz target's input format, its mutator and the parameter sets
// of its dictionary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "fuzz_mutator.h"
#include "fuzz_stream.h"
#include "param_sets.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

namespace hwfuzz {
namespace {

using Bytes = std::vector<uint8_t>;

// The join hides where one unit ends and the next begins, so a split, a merge or an added empty
// unit compares equal to the original.
Bytes concat(const FuzzInput& in) {
    Bytes all;
    for (const Bytes& u : in.units) all.insert(all.end(), u.begin(), u.end());
    return all;
}

// An H.264 session: parameter sets and an IDR slice in one packet, then two slices.
FuzzInput sample() {
    FuzzInput in;
    // Shape values run: hevc, width, height, level, bit depth, chroma format, refs, id.
    in.header = 0;   // type 1
    Bytes first = WriteParamSets({false, 96, 64, 30, 8, 1, 2, 0});
    // 0x65 & 31 is 5, an IDR slice. With it the first packet holds three NAL units, which gives
    // SplitUnit a boundary to cut at.
    first.insert(first.end(), {0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x43});
    // The three units differ from each other, so swapping any two of them shows. The two slices
    // also cover both start-code lengths.
    in.units = {first, {0, 0, 0, 1, 0x41, 0x9A, 0x10, 0x22}, {0, 0, 1, 0x41, 0x9A, 0x20, 0x33, 0x44, 0x55}};
    return in;
}

// Byte mutator of the tests: appends one byte.
size_t appendByte(uint8_t* data, size_t size, size_t maxSize) {
    // A full buffer is left as it is, so the size never passes maxSize.
    if (size < maxSize) data[size++] = 0xEE;
    return size;
}

TEST(FuzzInputTest, HeaderAndUnitsRoundTrip) {
    struct Case {
        const char* name;
        Bytes bytes;
        // Expected values after decoding the header. In "hint and release" 1 | 7 << 2 | 5 << 5 is
        // 0xBD: type 1 + 1 = 2, hint index 7, which is 16, and release at picture 5.
        int type, surfaceHint, releaseAt;
        std::vector<Bytes> units;
    } cases[] = {
        {"empty input", {}, 1, 0, 0, {}},
        {"header only", {0x03}, 4, 0, 0, {}},
        {"hint and release", {static_cast<uint8_t>(1 | 7 << 2 | 5 << 5)}, 2, 16, 5, {}},
        {"two units", {0x02, 0, 2, 0xAA, 0xBB, 0, 1, 0xCC}, 3, 0, 0, {{0xAA, 0xBB}, {0xCC}}},
        {"empty unit is a size-0 packet", {0x00, 0, 0, 0, 1, 0x11}, 1, 0, 0, {{}, {0x11}}},
        {"short last unit takes the rest", {0x00, 0, 9, 0x11, 0x22}, 1, 0, 0, {{0x11, 0x22}}},
        {"length cut off", {0x00, 0, 1, 0x11, 0x05}, 1, 0, 0, {{0x11}, {}}},
    };
    for (const Case& c : cases) {
        const FuzzInput in = ParseInput(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(c.type, in.type()) << c.name;
        EXPECT_EQ(c.surfaceHint, in.surfaceHint()) << c.name;
        EXPECT_EQ(c.releaseAt, in.releaseAtPicture()) << c.name;
        EXPECT_EQ(c.units, in.units) << c.name;
        // The parsed forms are compared, not the bytes, because serializing normalizes: the unit
        // with length 9 but two bytes is written back with length 2, and the lone length byte 0x05
        // becomes a full 0, 0.
        const Bytes again = SerializeInput(in);
        const FuzzInput back = ParseInput(again.data(), again.size());
        EXPECT_EQ(in.header, back.header) << c.name;
        EXPECT_EQ(in.units, back.units) << c.name;
        EXPECT_EQ(again.size(), SerializedSize(in)) << c.name;
    }
}

TEST(FuzzInputTest, NalUnitsAreFoundWithThreeAndFourByteStartCodes) {
    // The 0xFF ahead of the first start code belongs to no NAL unit. Headers sit at 5, 10 and 17,
    // and the last unit runs to the end of the buffer.
    const Bytes unit = {0xFF, 0, 0, 0, 1, 0x67, 0x10, 0, 0, 1, 0x68, 0x20, 0x30, 0, 0, 0, 1, 0x65};
    const std::vector<NalSpan> nals = FindNals(unit);
    ASSERT_EQ(3u, nals.size());
    EXPECT_EQ(5u, nals[0].start);
    EXPECT_EQ(7u, nals[0].end);
    EXPECT_EQ(10u, nals[1].start);
    EXPECT_EQ(13u, nals[1].end);   // the zero of the four-byte start code is not part of it
    EXPECT_EQ(17u, nals[2].start);
    EXPECT_EQ(18u, nals[2].end);
    EXPECT_EQ(7, NalType(false, unit, nals[0]));
    EXPECT_EQ(8, NalType(false, unit, nals[1]));
    EXPECT_TRUE(FindNals({0x01, 0x02, 0x00, 0x00}).empty());
}

// What each mutation must have done to sample().
TEST(FuzzMutatorTest, EachMutationDoesWhatItSays) {
    const FuzzInput original = sample();
    struct Case {
        Mutation mutation;
        // Expected change in the number of units; not checked for InsertParamSets, which may add a
        // unit or extend an existing one.
        int unitDelta;
        bool sameBytes;   // the units' concatenation is unchanged
    } cases[] = {
        {Mutation::Duplicate, 1, false},    {Mutation::Drop, -1, false},       {Mutation::Swap, 0, false},
        {Mutation::Truncate, 0, false},     {Mutation::InsertDrain, 1, true},  {Mutation::SplitUnit, 1, true},
        {Mutation::MergeUnits, -1, true},   {Mutation::FlipParamSetBit, 0, false},
        {Mutation::InsertParamSets, 0, false}, {Mutation::ReplaceParamSets, 0, false},
        {Mutation::MutateBytes, 0, false},
    };
    for (const Case& c : cases) {
        for (unsigned seed = 0; seed < 20; ++seed) {
            SCOPED_TRACE(testing::Message() << "mutation " << static_cast<int>(c.mutation) << " seed " << seed);
            FuzzInput in = original;
            std::mt19937 rng(seed);
            // True is required for every seed: sample() has several units, parameter sets and an
            // inner NAL boundary, so each listed mutation finds something to work on.
            ASSERT_TRUE(ApplyMutation(c.mutation, in, rng, &appendByte, 0));
            if (c.mutation != Mutation::InsertParamSets) {
                EXPECT_EQ(original.units.size() + c.unitDelta, in.units.size());
            }
            if (c.sameBytes) {
                EXPECT_EQ(concat(original), concat(in));
            } else {
                // Holds for ReplaceParamSets too, since the 96x64 shape of sample() is not in the
                // table of extreme sets.
                EXPECT_NE(original.units, in.units);
            }
            // ChangeHeader is absent from the table because it is the one mutation meant to break
            // this.
            EXPECT_EQ(original.header, in.header);
        }
    }
}

TEST(FuzzMutatorTest, ParameterSetMutationsWorkOnParameterSets) {
    const FuzzInput original = sample();
    for (unsigned seed = 0; seed < 50; ++seed) {
        // A flipped bit lies inside the SPS or PPS payload of the first unit.
        FuzzInput in = original;
        std::mt19937 rng(seed);
        // The byte mutator is null in this test, so neither mutation may depend on it.
        ASSERT_TRUE(ApplyMutation(Mutation::FlipParamSetBit, in, rng, nullptr, 0));
        // Units 1 and 2 hold slices only. With parameter sets present in unit 0, the flip has to
        // stay there.
        EXPECT_EQ(original.units[1], in.units[1]);
        EXPECT_EQ(original.units[2], in.units[2]);
        ASSERT_EQ(original.units[0].size(), in.units[0].size());
        int differing = 0;
        for (size_t i = 0; i < in.units[0].size(); ++i) {
            // XOR leaves a one for each changed bit, so the sum over the unit counts bits, not
            // bytes.
            const int bits = __builtin_popcount(original.units[0][i] ^ in.units[0][i]);
            if (!bits) continue;
            differing += bits;
            bool inSet = false;
            // Spans come from the original, as a flip could make or destroy a start code in the
            // mutated copy. The test i > s.start leaves out the header byte: a flip there could
            // turn an SPS, 0x67, into a slice, 0x65.
            for (const NalSpan& s : FindNals(original.units[0]))
                inSet |= IsParameterSet(false, NalType(false, original.units[0], s)) && i > s.start && i < s.end;
            EXPECT_TRUE(inSet) << "byte " << i;
        }
        EXPECT_EQ(1, differing);

        // Replaced sets are one of the table's, the slice stays.
        in = original;
        ASSERT_TRUE(ApplyMutation(Mutation::ReplaceParamSets, in, rng, nullptr, 0));
        const Bytes& u = in.units[0];
        bool fromTable = false;
        // An entry of either codec is accepted, but its sets must appear whole and in one run.
        for (const ParamSetShape& p : ExtremeParamSets()) {
            const Bytes sets = WriteParamSets(p);
            fromTable |= std::search(u.begin(), u.end(), sets.begin(), sets.end()) != u.end();
        }
        EXPECT_TRUE(fromTable);
        const std::vector<NalSpan> nals = FindNals(u);
        ASSERT_FALSE(nals.empty());
        // Type 5 in last place shows that the IDR slice outlived the exchange and still follows
        // the sets.
        EXPECT_EQ(5, NalType(false, u, nals.back()));
    }
}

TEST(FuzzMutatorTest, MutatedInputsFitAndKeepAForcedType) {
    const Bytes start = SerializeInput(sample());
    // 20 bytes cannot hold even the header and the two slices, 1 + 10 + 11 = 22, so that run
    // begins with an input cut inside its first unit.
    for (size_t maxSize : {size_t(20), size_t(64), size_t(4096)}) {
        Bytes buf = start;
        // Large enough for both the starting bytes and maxSize, whichever is greater.
        buf.resize(std::max(maxSize, start.size()));
        size_t size = std::min(start.size(), maxSize);
        for (unsigned seed = 0; seed < 300; ++seed) {
            // Each result feeds the next call, so 300 mutations pile up on one input. The sample
            // starts as type 1, hence type 3 must come from forcedType.
            size = MutateInput(buf.data(), size, maxSize, seed, &appendByte, 3);
            ASSERT_LE(size, maxSize) << seed;
            const FuzzInput in = ParseInput(buf.data(), size);
            // This also rules out an empty result, which would parse as type 1.
            ASSERT_EQ(3, in.type()) << seed;
        }
    }
}

TEST(FuzzMutatorTest, CrossOverSplicesUnitsOfBoth) {
    FuzzInput a = sample(), b;
    // Header 2 differs from the 0 of a, and no unit of b occurs in a, so the origin of the header
    // and of each unit can be told.
    b.header = 2;
    b.units = {{0xB0}, {0xB1}, {0xB2}};
    const Bytes x = SerializeInput(a), y = SerializeInput(b);
    bool sawB = false;
    for (unsigned seed = 0; seed < 50; ++seed) {
        Bytes out(4096);
        const size_t n = CrossOverInputs(x.data(), x.size(), y.data(), y.size(), out.data(), out.size(), seed);
        const FuzzInput r = ParseInput(out.data(), n);
        EXPECT_EQ(a.header, r.header);
        for (const Bytes& u : r.units) {
            const bool inA = std::find(a.units.begin(), a.units.end(), u) != a.units.end();
            const bool inB = std::find(b.units.begin(), b.units.end(), u) != b.units.end();
            // Units must arrive whole; a unit cut or joined on the way would match neither list.
            EXPECT_TRUE(inA || inB);
            sawB |= inB;
        }
        // Without room for even the header byte the answer has to be 0.
        EXPECT_EQ(0u, CrossOverInputs(x.data(), x.size(), y.data(), y.size(), out.data(), 0, seed));
    }
    EXPECT_TRUE(sawB);
}

// libavcodec reads the table's HEVC parameter sets (given as extradata) as
// the size, bit depth and chroma format they were written for; sets it
// refuses are the ones beyond what HEVC allows.
TEST(ParamSetsTest, LibavcodecReadsTheHevcSetsAsWritten) {
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    ASSERT_NE(nullptr, codec);
    int read = 0;
    for (const ParamSetShape& p : ExtremeParamSets()) {
        if (!p.hevc) continue;
        SCOPED_TRACE(testing::Message() << p.width << "x" << p.height << " " << p.bitDepth << "-bit chroma "
                                        << p.chromaFormat);
        const Bytes sets = WriteParamSets(p);
        AVCodecContext* c = avcodec_alloc_context3(codec);
        // FFmpeg's allocator is needed because avcodec_free_context frees extradata. The zeroed
        // padding is there for bit readers that read past the end.
        c->extradata = static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(c->extradata, sets.data(), sets.size());
        c->extradata_size = static_cast<int>(sets.size());
        const bool opened = avcodec_open2(c, codec, nullptr) == 0;
        // Leaves out the 65528-wide entry and the 16-bit one; id 15 is the highest SPS id HEVC
        // allows.
        const bool valid = p.width <= 16888 && p.bitDepth <= 12 && p.id <= 15;
        // A set this libavcodec does not open is passed over, not failed, since support varies
        // between builds.
        if (opened && valid && c->width > 0) {
            // The size after cropping: 66x34 is coded as 72x40 and has to come back as 66x34.
            EXPECT_EQ(static_cast<int>(p.width), c->width);
            EXPECT_EQ(static_cast<int>(p.height), c->height);
            const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(c->pix_fmt);
            ASSERT_NE(nullptr, d);
            EXPECT_EQ(static_cast<int>(p.bitDepth), d->comp[0].depth);
            // Chroma format 0 is monochrome, with luma as its one component.
            EXPECT_EQ(p.chromaFormat == 0 ? 1 : 3, d->nb_components);
            ++read;
        }
        avcodec_free_context(&c);
    }
    // Without this floor the test would pass even if every set had been skipped.
    EXPECT_GE(read, 8);
}

}  // namespace
}  // namespace hwfuzz

// The H.264 session's two parsers of an access unit, as tables over byte
// strings: the frame classification and the capture of SPS and PPS. Every
// byte string is held in a buffer of exactly its size, so a read past the
// end is caught by the address sanitizer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nvenc/nvenc_h264_session.h"
#include "platform/platform_testing.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in order with nothing added between them, so each table row spells out its own
// start codes.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
Bytes filler(size_t n, uint8_t value = 0xAB) { return Bytes(n, value); }

// Annex B allows start codes of four and of three bytes. The tables use both, since the length
// shifts every later offset and is part of the stored parameter sets.
const Bytes kStart4 = {0, 0, 0, 1};
const Bytes kStart3 = {0, 0, 1};
// The first byte of each body is the NAL header: one forbidden bit, two bits of nal_ref_idc, five
// bits of type. 0x67 is binary 0 11 00111, so reference idc 3 and type 7 (SPS).
const Bytes kSpsBody = {0x67, 0x64, 0xC0, 0x1F, 0xAC, 0xD9, 0x40, 0x50};  // constraint byte 0xC0
// Header 0x68 gives reference idc 3 and type 8 (PPS); 0x65 below gives 3 and type 5 (IDR slice),
// while 0x06 (SEI) and 0x09 (access unit delimiter) have reference idc 0.
const Bytes kPpsBody = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
const Bytes kIdrBody = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};
const Bytes kSeiBody = {0x06, 0x05, 0x10, 0xAA, 0xBB, 0x80};
const Bytes kAudBody = {0x09, 0xF0};

// A buffer of exactly the bytes' size on the heap.
std::unique_ptr<uint8_t[]> exact(const Bytes& bytes) {
    // Empty input still gets one byte of storage; the parser is told a size of zero through its
    // separate length argument.
    std::unique_ptr<uint8_t[]> out(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (!bytes.empty()) std::memcpy(out.get(), bytes.data(), bytes.size());
    return out;
}

// Lies outside both header fields (0 to 3 and 0 to 31), so an output the parser left alone cannot
// be mistaken for one it wrote.
constexpr int32_t kUntouched = -7;

// One row of the classification table. The two NAL fields hold kUntouched in the rows whose frame
// type is HW_FRAME_UNKNOWN.
struct FrameTypeCase {
    const char* name;
    Bytes data;
    int32_t frameType;
    int32_t nalRefIdc;  // kUntouched: not written
    int32_t nalType;
};

// A lone slice is judged by its header: 0x41 has reference idc 2 and type 1, so P; 0x01 has idc 0,
// so B; 0x81 also has idc 0, but its forbidden bit makes it P. After SPS and PPS the third unit
// supplies the type and the largest idc of the three is reported: 0x27, 0x28 and 0x45 carry 1, 1
// and 2, giving 2 and type 5. An SEI as third unit still yields IDR, with type 6.
const FrameTypeCase kFrameTypeCases[] = {
    {"three_byte_start_reference_slice", cat({kStart3, {0x41, 0x9A, 0x02}}), HW_FRAME_P, 2, 1},
    {"non_reference_slice_is_b", cat({kStart4, {0x01, 0x9E, 0x02}}), HW_FRAME_B, 0, 1},
    {"slice_with_forbidden_bit_is_p", cat({kStart4, {0x81, 0x9E, 0x02}}), HW_FRAME_P, 0, 1},
    {"idr_slice", cat({kStart4, {0x65, 0x88, 0x80}}), HW_FRAME_IDR, 3, 5},
    {"sei_first_is_unknown", cat({kStart4, kSeiBody, kStart4, kIdrBody}), HW_FRAME_UNKNOWN, kUntouched, kUntouched},
    {"sps_pps_idr", cat({kStart4, kSpsBody, kStart4, kPpsBody, kStart4, kIdrBody}), HW_FRAME_IDR, 3, 5},
    {"sps_pps_idr_three_byte", cat({kStart3, kSpsBody, kStart3, kPpsBody, kStart3, kIdrBody}), HW_FRAME_IDR, 3, 5},
    {"sps_pps_then_sei_reports_third_unit", cat({kStart4, kSpsBody, kStart4, kPpsBody, kStart4, kSeiBody}),
     HW_FRAME_IDR, 3, 6},
    {"largest_ref_idc_of_three", cat({kStart4, {0x27, 1, 2, 3}, kStart4, {0x28, 1, 2, 3}, kStart4, {0x45, 1}}),
     HW_FRAME_IDR, 2, 5},
    {"sps_without_pps_is_unknown", cat({kStart4, kSpsBody}), HW_FRAME_UNKNOWN, kUntouched, kUntouched},
    {"sps_pps_without_slice_is_unknown", cat({kStart4, kSpsBody, kStart4, kPpsBody}), HW_FRAME_UNKNOWN,
     kUntouched, kUntouched},
    {"leading_bytes_skipped", cat({{0xFF, 0x12}, kStart3, {0x41, 0x9A}}), HW_FRAME_P, 2, 1},
    {"no_start_code", {0x12, 0x34, 0x56, 0x78, 0x9A}, HW_FRAME_UNKNOWN, kUntouched, kUntouched},
    {"start_code_in_last_three_bytes", {0xAA, 0x00, 0x00, 0x01}, HW_FRAME_UNKNOWN, kUntouched, kUntouched},
    {"empty", {}, HW_FRAME_UNKNOWN, kUntouched, kUntouched},
};

class FrameTypeTest : public ::testing::TestWithParam<FrameTypeCase> {};

TEST_P(FrameTypeTest, Classifies) {
    const FrameTypeCase& c = GetParam();
    nvenc::H264Session session;
    auto data = exact(c.data);
    int32_t frameType = kUntouched;
    int32_t nalRefIdc = kUntouched;
    int32_t nalType = kUntouched;
    session.parseFrameType(data.get(), static_cast<uint32_t>(c.data.size()), &frameType, &nalRefIdc, &nalType, 0);
    EXPECT_EQ(frameType, c.frameType);
    EXPECT_EQ(nalRefIdc, c.nalRefIdc);
    EXPECT_EQ(nalType, c.nalType);
}

// Row names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, FrameTypeTest, ::testing::ValuesIn(kFrameTypeCases),
                         [](const ::testing::TestParamInfo<FrameTypeCase>& info) { return info.param.name; });

// The result and the stored sets are checked separately, because a capture can return false and
// still have stored the SPS.
struct CaptureCase {
    const char* name;
    Bytes data;
    bool result;
    Bytes sps;        // expected stored SPS (empty: none)
    Bytes pps;        // expected stored PPS
    std::string log;  // a piece the log must hold (empty: no log line)
};

// The stored SPS is the stream's with the constraint byte cleared.
Bytes clearedSps(const Bytes& start, const Bytes& body) {
    Bytes sps = cat({start, body});
    // Byte 2 of the body follows the NAL header and profile_idc. With a four-byte start code that
    // is index 6, with a three-byte one index 5. The body needs at least three bytes.
    sps[start.size() + 2] = 0;
    return sps;
}

// The filler holds no zero byte, so no start code can appear inside the body and the unit's length
// is exactly bodySize. bodySize must be at least 1 for the header write.
Bytes bigSps(size_t bodySize) {
    Bytes body = filler(bodySize);
    body[0] = 0x67;
    return body;
}

Bytes bigPps(size_t bodySize) {
    Bytes body = filler(bodySize);
    body[0] = 0x68;
    return body;
}

// The SPS is stored once a PPS follows it, the PPS only once a slice follows that, hence the rows
// that fail with an SPS kept. The size limits include the start code: 4 + 1020 = 1024 bytes fills
// the SPS area and 1021 gives the refused 1025; for the PPS, 4 + 124 = 128 fits and 125 gives 129.
const CaptureCase kCaptureCases[] = {
    {"sps_pps_idr", cat({kStart4, kSpsBody, kStart4, kPpsBody, kStart4, kIdrBody}), true,
     clearedSps(kStart4, kSpsBody), cat({kStart4, kPpsBody}), ""},
    {"three_byte_start_codes", cat({kStart3, kSpsBody, kStart3, kPpsBody, kStart3, kIdrBody}), true,
     clearedSps(kStart3, kSpsBody), cat({kStart3, kPpsBody}), ""},
    {"sei_between_pps_and_slice_keeps_only_sps",
     cat({kStart4, kSpsBody, kStart4, kPpsBody, kStart4, kSeiBody, kStart4, kIdrBody}), false,
     clearedSps(kStart4, kSpsBody), {}, ""},
    {"aud_first_stores_nothing", cat({kStart4, kAudBody, kStart4, kSpsBody, kStart4, kPpsBody, kStart4, kIdrBody}),
     false, {}, {}, ""},
    {"sei_first_stores_nothing", cat({kStart4, kSeiBody, kStart4, kSpsBody, kStart4, kPpsBody, kStart4, kIdrBody}),
     false, {}, {}, ""},
    {"sps_only", cat({kStart4, kSpsBody}), false, {}, {}, ""},
    {"sps_then_slice", cat({kStart4, kSpsBody, kStart4, kIdrBody}), false, {}, {}, ""},
    {"no_slice_after_pps", cat({kStart4, kSpsBody, kStart4, kPpsBody}), false, clearedSps(kStart4, kSpsBody), {},
     ""},
    {"short_output", {0x00, 0x00, 0x00, 0x01, 0x67}, false, {}, {}, ""},
    {"empty", {}, false, {}, {}, ""},
    {"sps_filling_its_area", cat({kStart4, bigSps(1020), kStart4, kPpsBody, kStart4, kIdrBody}), true,
     clearedSps(kStart4, bigSps(1020)), cat({kStart4, kPpsBody}), ""},
    {"oversized_sps_refused", cat({kStart4, bigSps(1021), kStart4, kPpsBody, kStart4, kIdrBody}), false, {}, {},
     "SPS of 1025 bytes"},
    {"pps_filling_its_area", cat({kStart4, kSpsBody, kStart4, bigPps(124), kStart4, kIdrBody}), true,
     clearedSps(kStart4, kSpsBody), cat({kStart4, bigPps(124)}), ""},
    {"oversized_pps_refused", cat({kStart4, kSpsBody, kStart4, bigPps(125), kStart4, kIdrBody}), false,
     clearedSps(kStart4, kSpsBody), {}, "PPS of 129 bytes"},
};

class CaptureTest : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureTest, StoresWhatFits) {
    const CaptureCase& c = GetParam();
    nvenc::H264Session session;
    auto data = exact(c.data);
    // Created before the call so that it sees the lines the capture writes.
    platform::testing::CapturedLog log;
    EXPECT_EQ(session.captureParameterSets(data.get(), static_cast<uint32_t>(c.data.size())), c.result);
    // getSps and getPps are given no buffer size, so these arrays must hold the largest set that
    // can be stored, 1024 and 128 bytes.
    unsigned char sps[1024];
    unsigned char pps[128];
    const uint32_t spsSize = session.getSps(sps);
    const uint32_t ppsSize = session.getPps(pps);
    EXPECT_EQ(Bytes(sps, sps + spsSize), c.sps);
    EXPECT_EQ(Bytes(pps, pps + ppsSize), c.pps);
    // An empty expectation demands complete silence; otherwise only the given piece has to appear.
    if (c.log.empty()) {
        EXPECT_EQ(log.text(), "");
    } else {
        EXPECT_TRUE(log.contains(c.log)) << log.text();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureTest, ::testing::ValuesIn(kCaptureCases),
                         [](const ::testing::TestParamInfo<CaptureCase>& info) { return info.param.name; });

// A capture that fails keeps what an earlier one stored; an oversized set
// empties its area rather than keeping a set of another stream.
TEST(CaptureParameterSets, FailureKeepsEarlierSetsOversizedEmptiesThem) {
    nvenc::H264Session session;
    const Bytes good = cat({kStart4, kSpsBody, kStart4, kPpsBody, kStart4, kIdrBody});
    // The rest of the test compares against these stored sets, so it stops here if they were not
    // captured.
    ASSERT_TRUE(session.captureParameterSets(good.data(), static_cast<uint32_t>(good.size())));
    const Bytes aud = cat({kStart4, kAudBody, kStart4, kIdrBody});
    EXPECT_FALSE(session.captureParameterSets(aud.data(), static_cast<uint32_t>(aud.size())));
    unsigned char sps[1024];
    unsigned char pps[128];
    // The failed capture left both sets in place: 4 + 8 = 12 bytes of SPS and, below, 4 + 6 = 10
    // of PPS.
    EXPECT_EQ(session.getSps(sps), kStart4.size() + kSpsBody.size());
    EXPECT_EQ(session.getPps(pps), kStart4.size() + kPpsBody.size());

    // The PPS comes to 304 bytes with its start code, over the 128 that fit. The SPS before it is
    // acceptable and is stored again, so only the PPS ends up empty.
    const Bytes oversized = cat({kStart4, kSpsBody, kStart4, bigPps(300), kStart4, kIdrBody});
    EXPECT_FALSE(session.captureParameterSets(oversized.data(), static_cast<uint32_t>(oversized.size())));
    EXPECT_EQ(session.getSps(sps), kStart4.size() + kSpsBody.size());
    EXPECT_EQ(session.getPps(pps), 0u);
}

}  // namespace

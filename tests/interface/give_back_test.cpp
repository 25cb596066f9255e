// Output buffers given back through the public functions on both encoders:
// give-backs of buffers the library did not hand out, or that are not out any
// more, are refused (never written, freed or pooled); late ones are freed.
#include <functional>
#include <string>

#include "give_back_support.h"
#include "hw_output_buffer_pool.h"
#include "platform/platform_testing.h"

using namespace givebacktest;

namespace {

constexpr int kTypes[] = {HW_NVIDIA_H264, HW_INTEL_H264};

size_t refusals(const platform::testing::CapturedLog& log) {
    const std::string text = log.text();
    size_t n = 0;
    for (size_t p = text.find("refused"); p != std::string::npos; p = text.find("refused", p + 1)) ++n;
    return n;
}

// Gives back through the encoder or through HwReleaseEncodedOutputFrame.
enum class Way { Encoder, Free };
void giveBack(HwVideoEncoder* e, Way way, HwEncodedOutputFrame record) {
    if (way == Way::Encoder)
        e->releaseOutputBuffer(&record);
    else
        HwReleaseEncodedOutputFrame(&record);
}

uint8_t g_static[256];

TEST(GiveBack, BadGiveBacksAreRefusedOnBothEncoders) {
    struct Case {
        const char* name;
        // Makes the bad give-backs; returns how many must be refused.
        std::function<size_t(HwVideoEncoder*, Source&)> run;
    };
    const Case cases[] = {
        {"foreign heap block and static buffer",
         [](HwVideoEncoder* e, Source&) {
             std::vector<uint8_t> heap(256, 0x5A);
             std::memset(g_static, 0x5A, sizeof(g_static));
             for (Way way : {Way::Encoder, Way::Free})
                 for (uint8_t* data : {heap.data(), g_static}) {
                     HwEncodedOutputFrame r{};
                     r.data = data;
                     r.size = 256;
                     giveBack(e, way, r);
                 }
             EXPECT_EQ(std::vector<uint8_t>(256, 0x5A), heap);
             EXPECT_EQ(std::vector<uint8_t>(256, 0x5A), std::vector<uint8_t>(g_static, g_static + 256));
             return size_t{4};
         }},
        {"twice the same way",
         [](HwVideoEncoder* e, Source& s) {
             for (Way way : {Way::Encoder, Way::Free}) {
                 HwEncodedOutputFrame r;
                 EXPECT_TRUE(s.next(e, &r));
                 giveBack(e, way, r);
                 giveBack(e, way, r);
             }
             return size_t{2};
         }},
        {"once each way",
         [](HwVideoEncoder* e, Source& s) {
             for (Way first : {Way::Encoder, Way::Free}) {
                 HwEncodedOutputFrame r;
                 EXPECT_TRUE(s.next(e, &r));
                 giveBack(e, first, r);
                 giveBack(e, first == Way::Encoder ? Way::Free : Way::Encoder, r);
             }
             return size_t{2};
         }},
        {"a stale record after its buffer was handed out again",
         [](HwVideoEncoder* e, Source& s) {
             size_t refused = 0;
             for (Way way : {Way::Encoder, Way::Free}) {
                 HwEncodedOutputFrame first;
                 EXPECT_TRUE(s.next(e, &first));
                 e->releaseOutputBuffer(&first);
                 HwEncodedOutputFrame again{};
                 for (int i = 0; i < 20 && again.data != first.data; ++i) {
                     EXPECT_TRUE(s.next(e, &again));
                     if (again.data != first.data) e->releaseOutputBuffer(&again);
                 }
                 EXPECT_EQ(first.data, again.data);
                 const std::vector<uint8_t> bytes(again.data, again.data + again.size);
                 giveBack(e, way, first);
                 giveBack(e, way, first);
                 refused += 2;
                 // The buffer still belongs to the live record, unchanged.
                 HwEncodedOutputFrame next;
                 EXPECT_TRUE(s.next(e, &next));
                 EXPECT_NE(next.data, again.data);
                 EXPECT_EQ(bytes, std::vector<uint8_t>(again.data, again.data + again.size));
                 e->releaseOutputBuffer(&next);
                 giveBack(e, way, again);
             }
             return refused;
         }},
    };
    for (int type : kTypes)
        for (const Case& c : cases) {
            const uint32_t before = HwOutputBufferPool::registeredCount();
            {
                StandIns standIns;
                Encoder e = begin(type);
                ASSERT_TRUE(e) << type;
                Source source;
                platform::testing::CapturedLog log;
                const size_t expected = c.run(e.get(), source);
                EXPECT_EQ(expected, refusals(log)) << type << " " << c.name << "\n" << log.text();
                EXPECT_TRUE(e->endEncode());
            }
            // Every buffer the encoder made is gone again (ASan: none freed twice).
            EXPECT_EQ(before, HwOutputBufferPool::registeredCount()) << type << " " << c.name;
        }
}

TEST(GiveBack, RecordsGivenBackAfterEndEncodeOrReleaseAreFreed) {
    for (int type : kTypes) {
        const uint32_t before = HwOutputBufferPool::registeredCount();
        StandIns standIns;
        Encoder e = begin(type);
        ASSERT_TRUE(e) << type;
        Source source;
        HwEncodedOutputFrame held[4];
        for (HwEncodedOutputFrame& r : held) ASSERT_TRUE(source.next(e.get(), &r)) << type;
        EXPECT_TRUE(e->endEncode());
        platform::testing::CapturedLog log;
        e->releaseOutputBuffer(&held[0]);
        HwReleaseEncodedOutputFrame(&held[1]);
        e.reset();
        HwReleaseEncodedOutputFrame(&held[2]);
        HwReleaseEncodedOutputFrame(&held[3]);
        EXPECT_EQ(0u, refusals(log)) << log.text();
        EXPECT_EQ(before, HwOutputBufferPool::registeredCount()) << type;
    }
}

}  // namespace

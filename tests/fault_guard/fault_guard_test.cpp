// System faults inside a creation function and a probe: the driver library
// beside this program (nvEncodeAPI64.dll, version 6.14.13.4709) faults in
// NvEncodeAPICreateInstance, which the NVIDIA encoder's init calls. The
// function answers 1, leaves the output alone, and the host goes on. And a
// fault in an encoder's destructor leaves HwReleaseVideoEncoder normally.
#include <gtest/gtest.h>

#include "hwvideo/hwvideo.h"
#include "platform/platform.h"

namespace {

class FaultingDriver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_driver.load("nvEncodeAPI64.dll"));
        m_setFault = reinterpret_cast<void (*)(int)>(m_driver.symbol("hwtest_set_fault"));
        ASSERT_NE(nullptr, m_setFault);
    }
    void TearDown() override {
        if (m_setFault) m_setFault(0);
    }
    platform::Library m_driver;
    void (*m_setFault)(int) = nullptr;
};

TEST_F(FaultingDriver, CreationAndProbeAnswerFailureAndTheHostGoesOn) {
    struct Case { const char* name; int fault; };
    // The stack overflow comes twice: the first must leave the guard page
    // restored for the second to be an exception again.
    const Case cases[] = {
        {"access violation", 1}, {"divide by zero", 2}, {"stack overflow", 3},
        {"second stack overflow", 3}, {"access violation again", 1},
    };
    HwVideoEncoder* const sentinel = reinterpret_cast<HwVideoEncoder*>(0x1234);
    for (const Case& c : cases) {
        m_setFault(c.fault);
        for (int type : {HW_NVIDIA_H264, HW_NVIDIA_HEVC}) {
            HwVideoEncoder* out = sentinel;
            EXPECT_EQ(HW_RET_UNSUPPORTED_TYPE, HwCreateVideoEncoder(type, &out)) << c.name << " type " << type;
            EXPECT_EQ(sentinel, out) << c.name;
        }
        EXPECT_FALSE(check_encoder(HW_NVIDIA_H264)) << c.name;
    }
    // Without a fault the driver refuses the instance: an ordinary failure.
    m_setFault(0);
    HwVideoEncoder* out = sentinel;
    EXPECT_NE(HW_RET_OK, HwCreateVideoEncoder(HW_NVIDIA_H264, &out));
    EXPECT_EQ(sentinel, out);
}

// An encoder whose destructor divides by zero.
class FaultingEncoder : public HwVideoEncoder {
public:
    void dumpCaps() override {}
    bool setConfig(const HwVideoEncoderConfig*) override { return false; }
    unsigned int getSps(unsigned char*) override { return 0; }
    unsigned int getPps(unsigned char*) override { return 0; }
    bool beginEncode(bool) override { return false; }
    bool reconfigure(int, int, int, int, int, int) override { return false; }
    bool restartEncode(bool) override { return false; }
    bool addRawFrame(const HwRawFrame*, int, const int*, int, int) override { return false; }
    bool getEncodedFrame(HwEncodedOutputFrame*) override { return false; }
    bool endEncode() override { return false; }
    const char* getLastError() override { return ""; }
    bool reservedQuery() override { return false; }
    void releaseOutputBuffer(const HwEncodedOutputFrame*) override {}

protected:
    ~FaultingEncoder() override { g_sink = 10 / g_zero; }

private:
    static volatile int g_zero;
    static volatile int g_sink;
};
volatile int FaultingEncoder::g_zero = 0;
volatile int FaultingEncoder::g_sink = 0;

TEST(FaultingEncoder, ReleaseReturnsNormally) {
    HwReleaseVideoEncoder(new FaultingEncoder());
    HwReleaseVideoEncoder(new FaultingEncoder());
    SUCCEED() << "the host goes on";
}

}  // namespace

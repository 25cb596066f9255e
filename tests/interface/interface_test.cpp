// The exported classes and functions: virtual-table slots as a host sees
// them, routing of the creation functions, the release functions, and the
// owner that keeps a failed creation from leaking.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hw_output_buffer_pool.h"
#include "hw_owner.h"
#include "hwvideo/hwvideo.h"
#include "platform/platform.h"

namespace {

std::vector<std::string> g_calls;

class RecordingEncoder : public HwVideoEncoder {
public:
    bool* destroyed = nullptr;
    bool init() override { g_calls.push_back("init"); return true; }
    void dumpCaps() override { g_calls.push_back("dumpCaps"); }
    bool setConfig(const HwVideoEncoderConfig*) override { g_calls.push_back("setConfig"); return true; }
    unsigned int getSps(unsigned char*) override { g_calls.push_back("getSps"); return 3; }
    unsigned int getPps(unsigned char*) override { g_calls.push_back("getPps"); return 4; }
    unsigned int getVps(unsigned char*) const override { g_calls.push_back("getVps"); return 5; }
    bool beginEncode(bool) override { g_calls.push_back("beginEncode"); return true; }
    bool reconfigure(int, int, int, int, int, int) override { g_calls.push_back("reconfigure"); return true; }
    bool restartEncode(bool) override { g_calls.push_back("restartEncode"); return true; }
    bool addRawFrame(const HwRawFrame*, int, const int*, int, int) override { g_calls.push_back("addRawFrame"); return true; }
    bool getEncodedFrame(HwEncodedOutputFrame*) override { g_calls.push_back("getEncodedFrame"); return true; }
    bool endEncode() override { g_calls.push_back("endEncode"); return true; }
    const char* getLastError() override { g_calls.push_back("getLastError"); return "text"; }
    bool reservedQuery() override { g_calls.push_back("reservedQuery"); return false; }
    void releaseOutputBuffer(const HwEncodedOutputFrame*) override { g_calls.push_back("releaseOutputBuffer"); }
protected:
    ~RecordingEncoder() override { if (destroyed) *destroyed = true; }
};

class BareEncoder : public RecordingEncoder {
public:
    // Reaches the interface's own bodies.
    bool baseInit() { return HwVideoEncoder::init(); }
    unsigned baseGetVps() const { return HwVideoEncoder::getVps(nullptr); }
};

class RecordingDecoder : public HwVideoDecoder {
public:
    bool* destroyed = nullptr;
    bool init(const HwVideoDecoderConfig*) override { g_calls.push_back("dinit"); return true; }
    bool decode(const HwDecoderPacket*) override { g_calls.push_back("decode"); return true; }
protected:
    ~RecordingDecoder() override { if (destroyed) *destroyed = true; }
};

// A host compiled against another header sees only a pointer to a table of
// functions that take the object as their first argument.
void** vtableOf(void* object) { return *static_cast<void***>(object); }

template <class R, class... A>
R callSlot(void* object, int slot, A... args) {
    using Fn = R (*)(void*, A...);
    return reinterpret_cast<Fn>(vtableOf(object)[slot])(object, args...);
}

TEST(Interface, EncoderSlotsInTableOrder) {
    bool destroyed = false;
    RecordingEncoder* enc = new RecordingEncoder;
    enc->destroyed = &destroyed;
    void* host = enc;
    g_calls.clear();
    HwVideoEncoderConfig config{};
    HwRawFrame frame{};
    HwEncodedOutputFrame out{};
    unsigned char buf[16];
    EXPECT_TRUE(callSlot<bool>(host, 0));
    callSlot<void>(host, 1);
    EXPECT_TRUE(callSlot<bool>(host, 2, static_cast<const HwVideoEncoderConfig*>(&config)));
    EXPECT_EQ(3u, callSlot<unsigned>(host, 3, buf));
    EXPECT_EQ(4u, callSlot<unsigned>(host, 4, buf));
    EXPECT_EQ(5u, callSlot<unsigned>(host, 5, buf));
    EXPECT_TRUE(callSlot<bool>(host, 6, true));
    EXPECT_TRUE(callSlot<bool>(host, 7, 1, 2, 3, 4, 5, 6));
    EXPECT_TRUE(callSlot<bool>(host, 8, true));
    EXPECT_TRUE(callSlot<bool>(host, 9, static_cast<const HwRawFrame*>(&frame), 0, static_cast<const int*>(nullptr), 0, 0));
    EXPECT_TRUE(callSlot<bool>(host, 10, &out));
    EXPECT_TRUE(callSlot<bool>(host, 11));
    EXPECT_STREQ("text", callSlot<const char*>(host, 12));
    EXPECT_FALSE(callSlot<bool>(host, 13));
    callSlot<void>(host, 14, static_cast<const HwEncodedOutputFrame*>(&out));
    const std::vector<std::string> expected = {
        "init", "dumpCaps", "setConfig", "getSps", "getPps", "getVps", "beginEncode", "reconfigure",
        "restartEncode", "addRawFrame", "getEncodedFrame", "endEncode", "getLastError", "reservedQuery",
        "releaseOutputBuffer"};
    EXPECT_EQ(expected, g_calls);
    // Itanium ABI: slot 15 is the complete destructor, slot 16 the deleting one.
    EXPECT_FALSE(destroyed);
    callSlot<void>(host, 16);
    EXPECT_TRUE(destroyed);
}

TEST(Interface, DecoderSlotsInTableOrder) {
    bool destroyed = false;
    RecordingDecoder* dec = new RecordingDecoder;
    dec->destroyed = &destroyed;
    void* host = dec;
    g_calls.clear();
    HwVideoDecoderConfig config{};
    HwDecoderPacket packet{};
    EXPECT_TRUE(callSlot<bool>(host, 0, static_cast<const HwVideoDecoderConfig*>(&config)));
    EXPECT_TRUE(callSlot<bool>(host, 1, static_cast<const HwDecoderPacket*>(&packet)));
    EXPECT_EQ((std::vector<std::string>{"dinit", "decode"}), g_calls);
    callSlot<void>(host, 3);
    EXPECT_TRUE(destroyed);
}

TEST(Interface, BaseBodies) {
    BareEncoder* enc = new BareEncoder;
    EXPECT_FALSE(enc->baseInit());
    EXPECT_EQ(0u, enc->baseGetVps());
    enc->release();
}

TEST(Interface, ReleaseFunctionsDestroyAndIgnoreNull) {
    HwReleaseVideoEncoder(nullptr);
    HwReleaseVideoDecoder(nullptr);
    HwReleaseEncodedOutputFrame(nullptr);

    bool encDestroyed = false, decDestroyed = false;
    RecordingEncoder* enc = new RecordingEncoder;
    enc->destroyed = &encDestroyed;
    HwReleaseVideoEncoder(enc);
    EXPECT_TRUE(encDestroyed);
    RecordingDecoder* dec = new RecordingDecoder;
    dec->destroyed = &decDestroyed;
    HwReleaseVideoDecoder(dec);
    EXPECT_TRUE(decDestroyed);
}

TEST(Interface, CopyMembersCopyNothing) {
    RecordingEncoder* a = new RecordingEncoder;
    RecordingEncoder* b = new RecordingEncoder;
    HwVideoEncoder& base = *a;
    HwVideoEncoder& other = *b;
    EXPECT_EQ(&base, &(base = other));
    a->release();
    b->release();
}

TEST(Interface, ReleaseEncodedOutputFrameFreesAndKeepsTheRest) {
    HwEncodedOutputFrame frame;
    std::memset(&frame, 0, sizeof(frame));
    HwOutputBufferPool pool;
    frame.data = pool.acquire(100).data;
    frame.size = 100;
    frame.frameType = HW_FRAME_IDR;
    frame.dts = 7;
    frame.pts = 9;
    frame.userData = 0x1122334455667788ull;
    HwOutputBufferPool::handOut(frame);
    HwReleaseEncodedOutputFrame(&frame);
    EXPECT_EQ(nullptr, frame.data);
    EXPECT_EQ(0u, frame.size);
    EXPECT_EQ(HW_FRAME_IDR, frame.frameType);
    EXPECT_EQ(7u, frame.dts);
    EXPECT_EQ(9u, frame.pts);
    EXPECT_EQ(0x1122334455667788ull, frame.userData);

    frame.size = 55;  // data already null: only the size is cleared
    HwReleaseEncodedOutputFrame(&frame);
    EXPECT_EQ(0u, frame.size);
}

TEST(Interface, UnsupportedTypesLeaveOutUntouched) {
    for (int type : {0, 5, -1, 7, 110}) {
        HwVideoEncoder* enc = reinterpret_cast<HwVideoEncoder*>(0x1234);
        HwVideoDecoder* dec = reinterpret_cast<HwVideoDecoder*>(0x5678);
        EXPECT_EQ(HW_RET_UNSUPPORTED_TYPE, HwCreateVideoEncoder(type, &enc)) << type;
        EXPECT_EQ(HW_RET_UNSUPPORTED_TYPE, HwCreateVideoDecoder(type, &dec)) << type;
        EXPECT_EQ(reinterpret_cast<HwVideoEncoder*>(0x1234), enc);
        EXPECT_EQ(reinterpret_cast<HwVideoDecoder*>(0x5678), dec);
        EXPECT_FALSE(check_encoder(type)) << type;
    }
}

// A creation function in the shape every back end follows: the object is held
// by an owner until init has succeeded.
class ThrowingInitEncoder : public RecordingEncoder {
public:
    bool init() override { throw std::runtime_error("init failed"); }
};

int createWithOwner(HwVideoEncoder** out, bool* destroyed) {
    HwOwner<ThrowingInitEncoder> owner(new ThrowingInitEncoder);
    owner->destroyed = destroyed;
    if (!owner->init()) return HW_RET_INIT_FAILED;
    *out = owner.release();
    return HW_RET_OK;
}

TEST(Interface, OwnerReleasesAnObjectWhoseInitThrows) {
    bool destroyed = false;
    HwVideoEncoder* out = nullptr;
    EXPECT_THROW(createWithOwner(&out, &destroyed), std::runtime_error);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(nullptr, out);
}

}  // namespace

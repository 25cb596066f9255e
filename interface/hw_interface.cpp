// The exported classes and functions: routing of the creation functions by
// type code, the release functions, and the catch-everything handlers.
#include "hwvideo/hwvideo.h"

#include "backend_factories.h"
#include "hw_output_buffer_pool.h"
#include "hw_guard.h"
#include "platform/platform.h"

namespace {

// The host may call release() on a null object; hide the pointer from the
// optimiser so that the null test survives.
template <class T>
T* launder(T* p) {
#if defined(__GNUC__)
    asm("" : "+r"(p));
#endif
    return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// HwVideoEncoder
// ---------------------------------------------------------------------------

HwVideoEncoder::HwVideoEncoder() = default;
HwVideoEncoder::HwVideoEncoder(const HwVideoEncoder&) {}
HwVideoEncoder& HwVideoEncoder::operator=(const HwVideoEncoder&) { return *this; }
HwVideoEncoder::~HwVideoEncoder() = default;

bool HwVideoEncoder::init() { return false; }

unsigned int HwVideoEncoder::getVps(unsigned char*) const { return 0; }

void HwVideoEncoder::release() {
    HwVideoEncoder* self = launder(this);
    if (self) delete self;
}

// ---------------------------------------------------------------------------
// HwVideoDecoder
// ---------------------------------------------------------------------------

HwVideoDecoder::HwVideoDecoder() = default;
HwVideoDecoder::HwVideoDecoder(const HwVideoDecoder&) {}
HwVideoDecoder& HwVideoDecoder::operator=(const HwVideoDecoder&) { return *this; }
HwVideoDecoder::~HwVideoDecoder() = default;

void HwVideoDecoder::release() {
    HwVideoDecoder* self = launder(this);
    if (self) delete self;
}

// ---------------------------------------------------------------------------
// Exported functions
// ---------------------------------------------------------------------------

extern "C" int HwCreateVideoEncoder(int type, HwVideoEncoder** out) {
    return hwCatchEverything<int>(HW_RET_UNSUPPORTED_TYPE, [type, out]() -> int {
        switch (type) {
        case HW_NVIDIA_H264:
        case HW_NVIDIA_HEVC:
            return HwCreateNvVideoEncoder(type, out);
        case HW_INTEL_H264:
        case HW_INTEL_HEVC:
            return HwCreateIntelVideoEncoder(type, out);
        default:
            return HW_RET_UNSUPPORTED_TYPE;
        }
    });
}

extern "C" int HwCreateVideoDecoder(int type, HwVideoDecoder** out) {
    return hwCatchEverything<int>(HW_RET_UNSUPPORTED_TYPE, [type, out]() -> int {
        switch (type) {
        case HW_NVIDIA_H264:
        case HW_NVIDIA_HEVC:
            return HwCreateNvVideoDecoder(type, out);
        case HW_INTEL_H264:
        case HW_INTEL_HEVC:
            return HwCreateIntelVideoDecoder(type, out);
        default:
            return HW_RET_UNSUPPORTED_TYPE;
        }
    });
}

extern "C" void HwReleaseVideoEncoder(HwVideoEncoder* encoder) {
    hwCatchEverythingVoid([encoder]() {
        if (encoder) encoder->release();
    });
}

extern "C" void HwReleaseVideoDecoder(HwVideoDecoder* decoder) {
    if (decoder) decoder->release();
}

extern "C" void HwReleaseEncodedOutputFrame(HwEncodedOutputFrame* frame) {
    if (!frame) return;
    if (!frame->data) {
        frame->size = 0;
        return;
    }
    // Only a buffer the library handed out with this record is freed (and the
    // record cleared); anything else is refused with a log line.
    HwOutputBufferPool::freeHandedOut(frame, "HwReleaseEncodedOutputFrame");
}

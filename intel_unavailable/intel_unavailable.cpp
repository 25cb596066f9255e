// The Intel back ends where no Media SDK dispatcher can be linked (the Windows
// build): the creation functions answer as on a machine without an Intel
// runtime, where the dispatcher finds no implementation to load.
#include "backend_factories.h"
#include "hw_log.h"
#include "platform/platform.h"

namespace {

// The dispatcher's status when it finds no implementation (MFX_ERR_UNSUPPORTED).
constexpr int kNoImplementation = -3;

}  // namespace

int HwCreateIntelVideoEncoder(int type, HwVideoEncoder** out) {
    (void)out;
    HwLog(1, "VELTRAN_RETCODE HwCreateIntelVideoEncoder");
    if (type != HW_INTEL_H264 && type != HW_INTEL_HEVC) return HW_RET_UNSUPPORTED_TYPE;
    HwLog(1, type == HW_INTEL_H264 ? "intelEncoder H264" : "intelEncoder HEVC");
    platform::printStdout("\nReturn on error: error code %d,\t%s\t%d\n\n", kNoImplementation,
                          "HwVideoEncoder_intel::init", 218);
    return HW_RET_INIT_FAILED;
}

namespace {

// The decoder object: created without touching hardware, as everywhere; its
// init fails as the pipeline's session fails to open without a runtime.
class VideoDecoderIntel final : public HwVideoDecoder {
public:
    bool init(const HwVideoDecoderConfig*) override {
        HwLog(4, "VideoDecoderIntel::init: no Media SDK implementation (status %d)\n", kNoImplementation);
        return false;
    }
    bool decode(const HwDecoderPacket*) override { return false; }

protected:
    ~VideoDecoderIntel() override = default;
};

}  // namespace

int HwCreateIntelVideoDecoder(int type, HwVideoDecoder** out) {
    if (type != HW_INTEL_H264 && type != HW_INTEL_HEVC) return HW_RET_UNSUPPORTED_TYPE;
    *out = new VideoDecoderIntel();
    return HW_RET_OK;
}

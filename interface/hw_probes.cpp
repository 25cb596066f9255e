// check_encoder: starts an encoder of the given type with a fixed 1080p60
// configuration and tears it down again.
#include <cstring>

#include "hw_owner.h"
#include "hw_guard.h"
#include "hwvideo/hwvideo.h"

extern "C" bool check_encoder(int type) {
    return hwCatchEverything(false, [type]() -> bool {
        HwVideoEncoderConfig config;
        std::memset(&config, 0, sizeof(config));
        config.width = 1920;
        config.height = 1080;
        config.frameRate = 60;
        config.gopLength = 120;
        config.bFrames = 0;
        config.rateControl = 2;
        config.targetBitrate = 6000000;
        config.maxBitrate = 6000000;
        config.reservedRate = 6000000;
        config.lengthPrefixed = 1;
        config.maxRefFrames = 8;

        HwVideoEncoder* created = nullptr;
        if (HwCreateVideoEncoder(type, &created) != HW_RET_OK || !created) return false;
        // Owned, so a throw from any call below still releases the encoder
        // (its session and output pool with it).
        const HwOwner<HwVideoEncoder> encoder(created);
        encoder->setConfig(&config);
        const bool ok = encoder->beginEncode(true);
        encoder->endEncode();
        return ok;
    });
}

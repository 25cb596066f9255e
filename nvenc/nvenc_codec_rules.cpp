/*
 * Converts configuration values and stream sizes into numbers the driver and the start-code
 * scanner can take, clamping or answering 0 where a value does not fit. Nothing is kept between
 * calls: decodeTime gets the previous result back as lastDts. The H.264 session passes
 * decodeTimeStep's result along with each finished record, and limits its start-code search with
 * scanLength before storeParameterSet copies what was found.
 */
#include "nvenc/nvenc_codec_rules.h"

#include <climits>
#include <cstring>

#include "hw_log.h"
#include "platform/platform.h"

namespace nvenc {

NV_ENC_PARAMS_RC_MODE rateControlMode(int32_t rateControl) {
    switch (rateControl) {
    case 0: return NV_ENC_PARAMS_RC_CONSTQP;
    case 1: return NV_ENC_PARAMS_RC_VBR;
    case 2:
    case 3: return NV_ENC_PARAMS_RC_CBR;
    case 4: return NV_ENC_PARAMS_RC_CBR_HQ;
    case 5: return NV_ENC_PARAMS_RC_CBR_LOWDELAY_HQ;
    case 6: return NV_ENC_PARAMS_RC_VBR_HQ;
    // An unlisted value falls back to constant bit rate instead of failing.
    default: return NV_ENC_PARAMS_RC_CBR;
    }
}

uint32_t bitsPerSecond(int kbps) {
    const uint64_t bits = static_cast<uint64_t>(kbps) * 1000u;
    return bits > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bits);
}

int32_t scanLength(uint32_t size) {
    return size > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(size);
}

bool checkSizeLimits(HwVideoEncoder_nvidia_base_private& session, uint32_t width, uint32_t height,
                     uint32_t roundedWidth, uint32_t roundedHeight) {
    struct SizeLimit {
        NV_ENC_CAPS caps;
        const char* failure;
    };
    // The order fixes the indices used in the comparison below: 0 and 1 are the minimum width and
    // height, 2 and 3 the maximum.
    static const SizeLimit kLimits[] = {
        {NV_ENC_CAPS_WIDTH_MIN, "queryEncodeCaps minwidth error!\n"},
        {NV_ENC_CAPS_HEIGHT_MIN, "queryEncodeCaps minheight error!\n"},
        {NV_ENC_CAPS_WIDTH_MAX, "queryEncodeCaps maxwidth error!\n"},
        {NV_ENC_CAPS_HEIGHT_MAX, "queryEncodeCaps maxheight error!\n"},
    };
    uint32_t limits[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        int32_t value = 0;
        if (!session.queryEncodeCaps(kLimits[i].caps, &value)) {
            platform::printStdout("%s", kLimits[i].failure);
            return false;
        }
        limits[i] = static_cast<uint32_t>(value);
    }
    if (width < limits[0] || roundedWidth > limits[2] || height < limits[1] || roundedHeight > limits[3]) {
        platform::printStdout("do not support resolution!\n");
        return false;
    }
    return true;
}

uint32_t decodeTimeStep(uint32_t rateNum, uint32_t rateDen) {
    if (rateNum == 0 || rateNum > static_cast<uint32_t>(INT32_MAX)) return 0;
    // Whole milliseconds, rounded down: 60/1 gives 16, 30000/1001 gives 33. A zero denominator
    // counts as 1.
    const uint64_t step = 1000ull * (rateDen ? rateDen : 1u) / rateNum;
    return step > 0xFFFFFFFFull ? 0u : static_cast<uint32_t>(step);
}

uint32_t decodeTime(uint32_t pts, uint32_t oldestPts, uint32_t step, uint32_t lastDts) {
    uint32_t candidate = 0;
    if (pts > oldestPts) {
        // With pts 100, oldestPts 67, step 33 and lastDts 0 this gives 1. If two steps exceed
        // oldestPts, the subtraction wraps to a huge value and the final minimum returns pts.
        candidate = oldestPts - 2u * step;
    } else if (pts == oldestPts) {
        candidate = oldestPts - step;
    }
    const uint32_t g = candidate > lastDts ? candidate : lastDts + 1u;
    return g < pts ? g : pts;
}

bool storeParameterSet(const char* name, uint8_t* area, uint32_t capacity, uint32_t* stored, const uint8_t* set,
                       uint32_t size) {
    if (size > capacity) {
        HwLog(4, "%s of %u bytes does not fit its %u-byte area; not stored\n", name, size, capacity);
        // Clearing the whole area keeps an earlier set from surviving beside a stored size of 0.
        std::memset(area, 0, capacity);
        *stored = 0;
        return false;
    }
    std::memcpy(area, set, size);
    *stored = size;
    return true;
}

}  // namespace nvenc

// Rules of the NVIDIA encoder that do not depend on the codec: the rate-control
// map, the bit-rate conversion, the picture-size check against the GPU's
// limits, the decoding-time rule and the store of a parameter set into its
// fixed area. Used by the H.264 and HEVC sessions. Stateless apart from the
// session they are given; safe from any thread the session allows.
#pragma once

#include <cstdint>

#include "nvenc/nvenc_session.h"

namespace nvenc {

// The driver's rate-control mode for the configuration's rateControl value.
NV_ENC_PARAMS_RC_MODE rateControlMode(int32_t rateControl);

// kbit/s to bit/s in 64 bits, clamped to what the driver's 32-bit field holds.
uint32_t bitsPerSecond(int kbps);

// A buffer size as the start-code scanner's int32 end (INT32_MAX at most).
int32_t scanLength(uint32_t size);

// The picture size against the GPU's limits: four capability queries on the
// session (a failed one prints its message), then the size itself against the
// minimum and the codec's rounded size against the maximum, unsigned ("do not
// support resolution!" when outside).
bool checkSizeLimits(HwVideoEncoder_nvidia_base_private& session, uint32_t width, uint32_t height,
                     uint32_t roundedWidth, uint32_t roundedHeight);

// Milliseconds between pictures at rateNum / rateDen frames per second; 0 for
// a rate of 0 (or one the arithmetic cannot take).
uint32_t decodeTimeStep(uint32_t rateNum, uint32_t rateDen);

// The decoding time of a finished picture (uint32 with wrap): from the pts of
// the oldest picture still outstanding, the previous decoding time and the
// step; never above the picture's own pts, and above the previous one unless
// that pts forbids it.
uint32_t decodeTime(uint32_t pts, uint32_t oldestPts, uint32_t step, uint32_t lastDts);

// Copies one parameter set into its area. A set that does not fit is not
// stored: the area is emptied and the refusal logged.
bool storeParameterSet(const char* name, uint8_t* area, uint32_t capacity, uint32_t* stored, const uint8_t* set,
                       uint32_t size);

}  // namespace nvenc

// The NVIDIA H.264 encoder's option string: colon-separated pieces, each a key
// with an optional value after '=' (profile=main:bframes=2:cabac).
//
// The option pass runs inside beginEncode, after the encoder's own settings
// and before the driver is initialised, so an option overrides the built-in
// value of the field it sets and later pieces override earlier ones. Unknown
// keys and bad values are logged through HwLog at level 4 and skipped; the
// pass never fails.
//
// Everything here is stateless and runs on the caller's thread.
#pragma once

#include <cstddef>
#include <functional>

#include "vendor/nvenc_api.h"

namespace nvenc {

// Results of parseEncoderOption.
constexpr int kOptionAccepted = 0;
constexpr int kOptionInvalidValue = -1;
constexpr int kOptionUnknownKey = -2;

// Longest key and longest value of one piece; longer runs are cut.
constexpr size_t kMaxOptionText = 255;

// Splits the option text into pieces and calls apply(key, value) for every
// piece with a non-empty key, in order. A bare key, or a key followed by '='
// and nothing, is passed with the value "1". At most fieldSize bytes are read:
// a text without a NUL byte inside its field ends at the field's end.
// apply's result is logged as described above ("Unknown option: %s.\n",
// "Invalid value for %s: %s.\n").
void forEachEncoderOption(const char* text, size_t fieldSize,
                          const std::function<int(const char* key, const char* value)>& apply);

// Applies one key and value. Every key writes the NV_ENC_CONFIG that
// params.encodeConfig points to, except "sar", which writes darWidth and
// darHeight of params itself. A null value is read as "true". Returns
// kOptionAccepted, kOptionInvalidValue or kOptionUnknownKey.
int parseEncoderOption(NV_ENC_INITIALIZE_PARAMS& params, const char* key, const char* value);

// The option pass: forEachEncoderOption over the field with parseEncoderOption
// on params.
void applyEncoderOptions(NV_ENC_INITIALIZE_PARAMS& params, const char* text, size_t fieldSize);

}  // namespace nvenc

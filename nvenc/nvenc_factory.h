// The family creation steps of the NVIDIA encoder's factory: each builds the
// session object of its class family for a codec type (1 H.264, 3 HEVC), with
// its encode GUID set, or nothing when the family has no class for the type.
// HwCreateNvVideoEncoder (backend_factories.h) picks the family by the NVENC
// driver library's file version.
#pragma once

#include <cstdint>
#include <memory>

#include "nvenc/nvenc_session.h"

std::unique_ptr<HwVideoEncoder_nvidia_base_private> HwCreateNvVideoEncoder_prviate_ver40(int type);
std::unique_ptr<HwVideoEncoder_nvidia_base_private> HwCreateNvVideoEncoder_prviate_ver50(int type);

namespace nvenc {

// The factory's result for the last-error code of a failed init: "load library
// failed" gives 3, "create session failed" 4, any other code 2.
int createResultForInitError(int32_t code);

// Version gate, on the driver version the NVENC library's file version
// carries (driverVersionOf, module_version.h): below the first value there is
// no encoder (result 110); below the second the 0x40 family serves, from it on
// the 0x50 family.
constexpr uint32_t kMinDriverVersion = 34476;    // driver 344.76: file version 6.14.13.4476, 10.18.13.4476...
constexpr uint32_t kVer50DriverVersion = 34709;  // driver 347.09: file version 6.14.13.4709, 10.18.13.4709...

}  // namespace nvenc

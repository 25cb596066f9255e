// check_decoder on the Windows build, run under Wine headless: the probe
// calls the system's Direct3D 9 and DXVA2 through their real interfaces.
// Without a display Wine has no Direct3D 9Ex device to give (nor a plain
// Direct3D 9 one), so the probe answers false, and keeps answering it.
#include <gtest/gtest.h>

#include "hwvideo/hwvideo.h"
#include "platform/platform.h"

TEST(DecoderProbeUnderWine, SystemLibrariesLoadAndTheProbeAnswersFalse) {
    {
        platform::Library d3d9, dxva2;
        ASSERT_TRUE(d3d9.load("d3d9.dll"));
        ASSERT_TRUE(dxva2.load("dxva2.dll"));
    }
    EXPECT_FALSE(check_decoder());
    EXPECT_FALSE(check_decoder());
}

// check_decoder on a system without d3d9.dll and dxva2.dll.
#include <gtest/gtest.h>

#include "hwvideo/hwvideo.h"
#include "platform/platform.h"

TEST(DecoderProbeWithoutLibraries, AnswersFalseAndKeepsAnsweringFalse) {
    {
        // Make sure the loader path really lacks both stand-ins.
        platform::Library d3d9, dxva2;
        ASSERT_FALSE(d3d9.load("d3d9.dll"));
        ASSERT_FALSE(dxva2.load("dxva2.dll"));
    }
    EXPECT_FALSE(check_decoder());
    EXPECT_FALSE(check_decoder());
}

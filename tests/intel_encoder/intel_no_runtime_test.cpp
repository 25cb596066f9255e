// Without any Media SDK runtime on the search path the dispatcher finds
// nothing to load: creation answers HW_RET_INIT_FAILED.
#include <gtest/gtest.h>

#include <string>

#include "hwvideo/hwvideo.h"
#include "tests/common/mfx_runtime_check.h"

namespace {

TEST(IntelNoRuntime, CreationAnswersInitFailed) {
    for (int type : {HW_INTEL_H264, HW_INTEL_HEVC}) {
        HwVideoEncoder* out = nullptr;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(HwCreateVideoEncoder(type, &out), HW_RET_INIT_FAILED);
        const std::string text = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, nullptr);
        EXPECT_NE(text.find("\tHwVideoEncoder_intel::init\t218\n\n"), std::string::npos) << text;
    }
    EXPECT_TRUE(mfxtest::onlyStandInRuntime());
}

}  // namespace

// Media SDK status names and the error line written on standard error.
#include <string>

#include <gtest/gtest.h>

#include "libmfx_common/src/mfx_status.h"

namespace {

// Checks the wording of statuses on two levels: MfxStatusName alone against a table of codes, then
// MfxErrorLine, whose output holds such a name. The table drives a loop over listed codes, and a
// second list probes the gaps around them. For the error line, Capture redirects standard error
// while a small function runs and hands the text back, so line feeds and bytes are compared
// exactly.
struct Named {
    int code;
    const wchar_t* name;
};

const Named kNames[] = {
    {0, L"MFX_ERR_NONE"},
    {-1, L"MFX_ERR_UNKNOWN"},
    {-2, L"MFX_ERR_NULL_PTR"},
    {-3, L"MFX_ERR_UNSUPPORTED"},
    {-4, L"MFX_ERR_MEMORY_ALLOC"},
    {-5, L"MFX_ERR_NOT_ENOUGH_BUFFER"},
    {-6, L"MFX_ERR_INVALID_HANDLE"},
    {-7, L"MFX_ERR_LOCK_MEMORY"},
    {-8, L"MFX_ERR_NOT_INITIALIZED"},
    {-9, L"MFX_ERR_NOT_FOUND"},
    {-10, L"MFX_ERR_MORE_DATA"},
    {-11, L"MFX_ERR_MORE_SURFACE"},
    {-12, L"MFX_ERR_ABORTED"},
    {-13, L"MFX_ERR_DEVICE_LOST"},
    {-14, L"MFX_ERR_INCOMPATIBLE_VIDEO_PARAM"},
    {-15, L"MFX_ERR_INVALID_VIDEO_PARAM"},
    {-16, L"MFX_ERR_UNDEFINED_BEHAVIOR"},
    {-17, L"MFX_ERR_DEVICE_FAILED"},
    {-18, L"MFX_ERR_MORE_BITSTREAM"},
    {-19, L"MFX_ERR_INCOMPATIBLE_AUDIO_PARAM"},
    {-20, L"MFX_ERR_INVALID_AUDIO_PARAM"},
    {-21, L"MFX_ERR_GPU_HANG"},
    {-22, L"MFX_ERR_REALLOC_SURFACE"},
    {-10000, L"MFX_ERR_MORE_DATA_SUBMIT_TASK"},
    {1, L"MFX_WRN_IN_EXECUTION"},
    {2, L"MFX_WRN_DEVICE_BUSY"},
    {3, L"MFX_WRN_VIDEO_PARAM_CHANGED"},
    {4, L"MFX_WRN_PARTIAL_ACCELERATION"},
    {5, L"MFX_WRN_INCOMPATIBLE_VIDEO_PARAM"},
    {6, L"MFX_WRN_VALUE_NOT_CHANGED"},
    {7, L"MFX_WRN_OUT_OF_RANGE"},
    {8, L"MFX_TASK_WORKING"},
    {9, L"MFX_TASK_BUSY"},
    {10, L"MFX_WRN_FILTER_SKIPPED"},
    {11, L"MFX_WRN_INCOMPATIBLE_AUDIO_PARAM"},
};

TEST(MfxStatusName, NamesEveryListedStatus) {
    // Adding a row to the table stops the build until this count is raised with it.
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == 35, "35 named statuses");
    for (const Named& n : kNames) {
        EXPECT_STREQ(MfxStatusName(static_cast<mfxStatus>(n.code)), n.name) << n.code;
    }
}

TEST(MfxStatusName, UnlistedCodesAreUnknown) {
    // Picked just outside the listed ranges: 12 follows the last warning, -23 the last error, and
    // -9999 and -10001 sit on either side of -10000. The minimum is written as a subtraction
    // because 2147483648 does not fit an int and would give the list mixed types.
    for (int code : {12, 13, -23, -9999, -10001, 1000, -2147483647 - 1, 2147483647}) {
        EXPECT_STREQ(MfxStatusName(static_cast<mfxStatus>(code)), L"[Unknown status]") << code;
    }
}

// Takes a plain function pointer, so only lambdas without captures can be passed.
std::string Capture(void (*write)()) {
    ::testing::internal::CaptureStderr();
    write();
    return ::testing::internal::GetCapturedStderr();
}

TEST(MfxErrorLine, ComposesOneLineBetweenLineFeeds) {
    EXPECT_EQ(Capture([] {
                  MfxErrorLine(MFX_ERR_UNSUPPORTED, "GeneralAllocator::AllocImpl", L"sts!=MFX_ERR_NONE error",
                               "/src/libmfx_common/src/general_allocator.cpp", 150);
              }),
              "\n[ERROR], sts=MFX_ERR_UNSUPPORTED(-3), GeneralAllocator::AllocImpl, sts!=MFX_ERR_NONE error"
              " at /src/libmfx_common/src/general_allocator.cpp:150\n");

    // Warnings carry their positive code; unknown codes their number.
    EXPECT_EQ(Capture([] { MfxErrorLine(MFX_WRN_PARTIAL_ACCELERATION, "A::B", "msg", "f.cpp", 1); }),
              "\n[ERROR], sts=MFX_WRN_PARTIAL_ACCELERATION(4), A::B, msg at f.cpp:1\n");
    // The name is a fixed text for such codes, so the number in brackets is what tells them apart.
    EXPECT_EQ(Capture([] { MfxErrorLine(static_cast<mfxStatus>(-9999), "A::B", "msg", "f.cpp", 1); }),
              "\n[ERROR], sts=[Unknown status](-9999), A::B, msg at f.cpp:1\n");

    // Two reports are separated by an empty line.
    EXPECT_EQ(Capture([] {
                  MfxErrorLine(MFX_ERR_NULL_PTR, "A::B", "one", "f.cpp", 2);
                  MfxErrorLine(MFX_ERR_NOT_FOUND, "A::C", "two", "f.cpp", 3);
              }),
              "\n[ERROR], sts=MFX_ERR_NULL_PTR(-2), A::B, one at f.cpp:2\n"
              "\n[ERROR], sts=MFX_ERR_NOT_FOUND(-9), A::C, two at f.cpp:3\n");
}

TEST(MfxErrorLine, WideTextIsWrittenAsUtf8AndNullPiecesAreEmpty) {
    // U+00E9 becomes the two bytes c3 a9 and U+20AC the three bytes e2 82 ac. The space after \xac
    // also ends the escape, which would otherwise swallow the "a" of "at".
    EXPECT_EQ(Capture([] { MfxErrorLine(MFX_ERR_UNKNOWN, "A::B", L"caf\u00e9 \u20ac", "f.cpp", 9); }),
              "\n[ERROR], sts=MFX_ERR_UNKNOWN(-1), A::B, caf\xc3\xa9 \xe2\x82\xac at f.cpp:9\n");
    // The cast settles that the message is narrow text, which a bare nullptr leaves open.
    // Separators stay when pieces are empty, hence the two spaces before "at".
    EXPECT_EQ(Capture([] { MfxErrorLine(MFX_ERR_UNKNOWN, nullptr, static_cast<const char*>(nullptr), nullptr, 0); }),
              "\n[ERROR], sts=MFX_ERR_UNKNOWN(-1), ,  at :0\n");
}

}  // namespace

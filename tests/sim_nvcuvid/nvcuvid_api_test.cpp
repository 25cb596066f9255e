// The NVCUVID declarations compile on their own (this file includes nothing
// before them) and carry the published values the decoder relies on.
#include "vendor/nvcuvid_api.h"

#include <cstring>

#include <gtest/gtest.h>

// These numbers cross a binary interface into a library that is loaded at run time. A changed
// enumerator would still compile and would then ask for another codec, so the check has to stop
// the build.
static_assert(cudaVideoCodec_H264 == 4 && cudaVideoCodec_HEVC == 8 && cudaVideoCodec_VP9 == 10,
              "codec values");
static_assert(cudaVideoCodec_H264_SVC == 6 && cudaVideoCodec_H264_MVC == 7, "codec values");
static_assert(cudaVideoSurfaceFormat_NV12 == 0 && cudaVideoSurfaceFormat_P016 == 1, "surface formats");
static_assert(cudaVideoCreate_PreferCUVID == 4 && cudaVideoDeinterlaceMode_Weave == 0, "creation values");
static_assert(cuvidDecodeStatus_Error == 8 && cuvidDecodeStatus_Error_Concealed == 9, "status values");
static_assert(CUVID_PKT_ENDOFSTREAM == 1 && CUVID_PKT_TIMESTAMP == 2, "packet flags");

namespace {

// It has the parameter list and calling convention of the parser's sequence callback, so it can be
// stored without a cast. Returning the coded width lets the caller see that the record reached it
// intact.
int CUDAAPI onSequence(void*, CUVIDEOFORMAT* format) { return static_cast<int>(format->coded_width); }

TEST(NvcuvidApi, RecordsAreZeroInitialisableAndCallbacksBind) {
    CUVIDPARSERPARAMS params;
    std::memset(&params, 0, sizeof params);
    params.CodecType = cudaVideoCodec_HEVC;
    // A plain assignment is the point here: if the callback type and the function differed, this
    // line would not compile.
    params.pfnSequenceCallback = onSequence;
    CUVIDEOFORMAT format{};
    format.coded_width = 1920;
    // The call goes through the stored pointer. pUserData is null after the memset, which is fine
    // because onSequence ignores its first parameter; 1920 travels in through the record and comes
    // back as the result.
    EXPECT_EQ(params.pfnSequenceCallback(params.pUserData, &format), 1920);

    // The 17 entry-point types exist under their published names.
    PFN_cuvidCreateVideoParser createParser = nullptr;
    PFN_cuvidParseVideoData parse = nullptr;
    PFN_cuvidDestroyVideoParser destroyParser = nullptr;
    PFN_cuvidGetDecoderCaps caps = nullptr;
    PFN_cuvidCreateDecoder create = nullptr;
    PFN_cuvidReconfigureDecoder reconfigure = nullptr;
    PFN_cuvidDecodePicture decode = nullptr;
    PFN_cuvidGetDecodeStatus status = nullptr;
    PFN_cuvidMapVideoFrame64 map64 = nullptr;
    PFN_cuvidUnmapVideoFrame64 unmap64 = nullptr;
    PFN_cuvidDestroyDecoder destroy = nullptr;
    PFN_cuvidCtxLockCreate lockCreate = nullptr;
    PFN_cuvidCtxLockDestroy lockDestroy = nullptr;
    PFN_cuvidMapVideoFrame map = nullptr;
    PFN_cuvidUnmapVideoFrame unmap = nullptr;
    PFN_cuvidCtxLock lock = nullptr;
    PFN_cuvidCtxUnlock unlock = nullptr;
    // The null pointers are converted and stored but not called. Listing them uses each variable
    // and makes the count below follow from the array.
    const void* all[] = {reinterpret_cast<const void*>(createParser), reinterpret_cast<const void*>(parse),
                         reinterpret_cast<const void*>(destroyParser), reinterpret_cast<const void*>(caps),
                         reinterpret_cast<const void*>(create), reinterpret_cast<const void*>(reconfigure),
                         reinterpret_cast<const void*>(decode), reinterpret_cast<const void*>(status),
                         reinterpret_cast<const void*>(map64), reinterpret_cast<const void*>(unmap64),
                         reinterpret_cast<const void*>(destroy), reinterpret_cast<const void*>(lockCreate),
                         reinterpret_cast<const void*>(lockDestroy), reinterpret_cast<const void*>(map),
                         reinterpret_cast<const void*>(unmap), reinterpret_cast<const void*>(lock),
                         reinterpret_cast<const void*>(unlock)};
    // The array's size divided by one element's size gives the number of entries, so a type added
    // to the list needs this number raised too.
    EXPECT_EQ(sizeof all / sizeof all[0], 17u);
}

}  // namespace

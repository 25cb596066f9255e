// Test client of the NVCUVID stand-in: binds the entry points by name from the
// library the control interface opened (as the product does) and offers a
// small decoder core for the parser callbacks, which records what it saw and
// copies every displayed picture out of its mapped frame.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "nvcuvid/nvcuvid_sim_control.h"
#include "vendor/nvcuvid_api.h"

// Function pointers resolved at run time. Each member has the name of its exported symbol, so a
// call reads like a direct one: nvcuvid().cuvidParseVideoData(...). A member is null until bind()
// has found its symbol.
struct NvcuvidApi {
    PFN_cuvidCreateVideoParser cuvidCreateVideoParser = nullptr;
    PFN_cuvidParseVideoData cuvidParseVideoData = nullptr;
    PFN_cuvidDestroyVideoParser cuvidDestroyVideoParser = nullptr;
    PFN_cuvidGetDecoderCaps cuvidGetDecoderCaps = nullptr;
    PFN_cuvidCreateDecoder cuvidCreateDecoder = nullptr;
    PFN_cuvidReconfigureDecoder cuvidReconfigureDecoder = nullptr;
    PFN_cuvidDecodePicture cuvidDecodePicture = nullptr;
    PFN_cuvidGetDecodeStatus cuvidGetDecodeStatus = nullptr;
    PFN_cuvidMapVideoFrame64 cuvidMapVideoFrame64 = nullptr;
    PFN_cuvidUnmapVideoFrame64 cuvidUnmapVideoFrame64 = nullptr;
    PFN_cuvidDestroyDecoder cuvidDestroyDecoder = nullptr;
    PFN_cuvidCtxLockCreate cuvidCtxLockCreate = nullptr;
    PFN_cuvidCtxLockDestroy cuvidCtxLockDestroy = nullptr;
    PFN_cuvidMapVideoFrame cuvidMapVideoFrame = nullptr;
    PFN_cuvidUnmapVideoFrame cuvidUnmapVideoFrame = nullptr;
    PFN_cuvidCtxLock cuvidCtxLock = nullptr;
    PFN_cuvidCtxUnlock cuvidCtxUnlock = nullptr;

    // Binds every name from the library; false when one is missing.
    bool bind(void* lib) {
        bool ok = true;
        // Takes the member by reference, and strips that reference from its type to get the
        // function pointer type that the void* from dlsym is cast to.
        auto get = [&](auto& f, const char* name) {
            f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(dlsym(lib, name));
            // Once false, ok stays false, but the lookups go on, so one missing name does not
            // leave the later members unset.
            ok = ok && f != nullptr;
        };
        get(cuvidCreateVideoParser, "cuvidCreateVideoParser");
        get(cuvidParseVideoData, "cuvidParseVideoData");
        get(cuvidDestroyVideoParser, "cuvidDestroyVideoParser");
        get(cuvidGetDecoderCaps, "cuvidGetDecoderCaps");
        get(cuvidCreateDecoder, "cuvidCreateDecoder");
        get(cuvidReconfigureDecoder, "cuvidReconfigureDecoder");
        get(cuvidDecodePicture, "cuvidDecodePicture");
        get(cuvidGetDecodeStatus, "cuvidGetDecodeStatus");
        get(cuvidMapVideoFrame64, "cuvidMapVideoFrame64");
        get(cuvidUnmapVideoFrame64, "cuvidUnmapVideoFrame64");
        get(cuvidDestroyDecoder, "cuvidDestroyDecoder");
        get(cuvidCtxLockCreate, "cuvidCtxLockCreate");
        get(cuvidCtxLockDestroy, "cuvidCtxLockDestroy");
        get(cuvidMapVideoFrame, "cuvidMapVideoFrame");
        get(cuvidUnmapVideoFrame, "cuvidUnmapVideoFrame");
        get(cuvidCtxLock, "cuvidCtxLock");
        get(cuvidCtxUnlock, "cuvidCtxUnlock");
        return ok;
    }
};

// Entry points of the library the product loads (kept open for the process).
inline const NvcuvidApi& nvcuvid() {
    // The static is initialised once, on the first call, even with several threads. The outcome is
    // fixed from then on: a failed load is not tried again.
    static const NvcuvidApi api = [] {
        NvcuvidApi a;
        void* lib = dlopen("libnvcuvid.so.1", RTLD_NOW);
        // Without the library the members stay null; the fixture's SetUp checks one of them before
        // a test body runs.
        if (lib) a.bind(lib);
        return a;
    }();
    return api;
}

// A displayed picture as the client copied it: the display area of the mapped
// frame, rows packed (luma, then the chroma rows as mapped).
struct DisplayedPicture {
    CUVIDPARSERDISPINFO info;
    // Width and height count samples, not bytes, and are the smaller of the display area and the
    // mapped frame.
    unsigned width = 0;
    unsigned height = 0;
    // Bytes from row to row in the mapped frame. It does not apply to the two vectors below, whose
    // rows follow each other without padding.
    unsigned pitch = 0;
    // Stays zeroed when the control interface does not know the mapped address; luma and chroma
    // are then empty.
    HwSimNvcuvidFrame frame{};
    std::vector<unsigned char> luma;    // width * bytesPerSample per row
    std::vector<unsigned char> chroma;  // interleaved rows, height / 2 of them
};

// A minimal decoder core behind the parser callbacks.
class CuvidClient {
public:
    // The parser gets this object's address as user data, so the client must stay where it is once
    // create() has run. The lambdas capture nothing, which lets them convert to plain function
    // pointers; each casts the user data back and forwards to a member.
    explicit CuvidClient(cudaVideoCodec codec, unsigned parserSurfaces = 1) {
        std::memset(&m_params, 0, sizeof m_params);
        m_params.CodecType = codec;
        m_params.ulMaxNumDecodeSurfaces = parserSurfaces;
        m_params.pUserData = this;
        m_params.pfnSequenceCallback = [](void* self, CUVIDEOFORMAT* f) {
            return static_cast<CuvidClient*>(self)->onSequence(f);
        };
        m_params.pfnDecodePicture = [](void* self, CUVIDPICPARAMS* p) {
            return static_cast<CuvidClient*>(self)->onDecode(p);
        };
        m_params.pfnDisplayPicture = [](void* self, CUVIDPARSERDISPINFO* d) {
            return static_cast<CuvidClient*>(self)->onDisplay(d);
        };
    }
    ~CuvidClient() { teardown(); }

    // The lock comes first because the decoder's creation record refers to it. No decoder is made
    // here: its size and format are known only when the first sequence callback arrives.
    CUresult create() {
        const CUresult r = nvcuvid().cuvidCtxLockCreate(&m_lock, reinterpret_cast<CUcontext>(0x1000));
        if (r != CUDA_SUCCESS) return r;
        return nvcuvid().cuvidCreateVideoParser(&m_parser, &m_params);
    }
    // Feeds one packet. The callbacks run inside this call, so the recorded vectors can be read as
    // soon as it returns.
    CUresult parse(const void* data, size_t size, long long timestamp, unsigned extraFlags = 0) {
        CUVIDSOURCEDATAPACKET packet;
        std::memset(&packet, 0, sizeof packet);
        // Null data or a size of zero turns the packet into an end of stream. For parse(nullptr,
        // 0, 0) the flags are 2 | 0 | 1 = 3.
        packet.flags = CUVID_PKT_TIMESTAMP | extraFlags | ((!data || !size) ? static_cast<unsigned>(CUVID_PKT_ENDOFSTREAM) : 0u);
        packet.payload_size = static_cast<unsigned>(size);
        packet.payload = static_cast<const unsigned char*>(data);
        packet.timestamp = timestamp;
        return nvcuvid().cuvidParseVideoData(m_parser, &packet);
    }
    // The parser goes first since its callbacks use the decoder, and the lock last since the
    // decoder was created with it. Clearing the handles makes a second call harmless, as when the
    // destructor runs after an explicit teardown().
    void teardown() {
        if (m_parser) nvcuvid().cuvidDestroyVideoParser(m_parser);
        if (m_decoder) nvcuvid().cuvidDestroyDecoder(m_decoder);
        if (m_lock) nvcuvid().cuvidCtxLockDestroy(m_lock);
        m_parser = nullptr;
        m_decoder = nullptr;
        m_lock = nullptr;
    }

    // ---- what the callbacks answer (defaults: success)
    std::function<int(const CUVIDEOFORMAT&)> sequenceResult;   // default: create/reconfigure, answer surfaces
    // Zero makes onDecode refuse after recording the picture but before decoding it. With another
    // value the answer comes from cuvidDecodePicture.
    int decodeResult = 1;
    // Zero makes onDisplay return before it maps, so neither displayed nor statuses grows.
    int displayResult = 1;
    // Serves both as the decoder's surface count and as the sequence callback's answer, so set it
    // before the first packet.
    unsigned surfaces = 8;                                      // what the sequence callback asks for
    unsigned outputSurfaces = 2;
    // The test then owns the mappings and has to unmap the addresses in `mapped` itself while the
    // decoder still exists.
    bool keepMapped = false;                                    // display maps and does not unmap
    // Runs once the record is filled, just before cuvidCreateDecoder. It is not called for a
    // reconfigure.
    std::function<void(CUVIDDECODECREATEINFO&)> adjustCreate;   // changes the creation record before use

    // ---- what they saw
    std::vector<CUVIDEOFORMAT> sequences;
    // These are shallow copies: pointers inside them, such as the one to the bitstream, belong to
    // the parser and are good only during the callback.
    std::vector<CUVIDPICPARAMS> decodes;
    std::vector<DisplayedPicture> displayed;
    std::vector<unsigned long long> mapped;   // addresses kept mapped (keepMapped)
    // Grows in step with displayed, so the same index belongs to the same picture.
    std::vector<int> statuses;                // decode status of each displayed picture
    CUVIDDECODECREATEINFO createInfo{};

    CUvideoparser parser() const { return m_parser; }
    CUvideodecoder decoder() const { return m_decoder; }
    CUvideoctxlock lock() const { return m_lock; }
    // Changes take effect only when made before create(), which hands this record to the parser.
    CUVIDPARSERPARAMS& params() { return m_params; }

    // What the sequence callback does by default: creates the decoder (target
    // size = coded size) or reconfigures it, and answers `surfaces`.
    int defaultSequence(const CUVIDEOFORMAT* f) {
        if (m_decoder) {
            CUVIDRECONFIGUREDECODERINFO info;
            std::memset(&info, 0, sizeof info);
            info.ulWidth = f->coded_width;
            info.ulHeight = f->coded_height;
            // The target size of the creation is kept, so mapped frames keep their size when the
            // coded size changes.
            info.ulTargetWidth = createInfo.ulTargetWidth;
            info.ulTargetHeight = createInfo.ulTargetHeight;
            info.ulNumDecodeSurfaces = surfaces;
            if (nvcuvid().cuvidReconfigureDecoder(m_decoder, &info) != CUDA_SUCCESS) return 0;
        } else {
            std::memset(&createInfo, 0, sizeof createInfo);
            createInfo.ulWidth = f->coded_width;
            createInfo.ulHeight = f->coded_height;
            createInfo.ulNumDecodeSurfaces = surfaces;
            createInfo.CodecType = f->codec;
            createInfo.ChromaFormat = f->chroma_format;
            createInfo.ulCreationFlags = cudaVideoCreate_PreferCUVID;
            createInfo.bitDepthMinus8 = f->bit_depth_luma_minus8;
            // The maximum is the first sequence's own size, which leaves no headroom for a larger
            // sequence later.
            createInfo.ulMaxWidth = f->coded_width;
            createInfo.ulMaxHeight = f->coded_height;
            // A luma depth above 8 bits selects the 16-bit variant. For 4:2:0,
            // bit_depth_luma_minus8 of 2 gives P016 and 0 gives NV12.
            createInfo.OutputFormat = f->chroma_format == cudaVideoChromaFormat_444
                                          ? (f->bit_depth_luma_minus8 ? cudaVideoSurfaceFormat_YUV444_16Bit
                                                                      : cudaVideoSurfaceFormat_YUV444)
                                          : (f->bit_depth_luma_minus8 ? cudaVideoSurfaceFormat_P016
                                                                      : cudaVideoSurfaceFormat_NV12);
            createInfo.ulTargetWidth = f->coded_width;
            createInfo.ulTargetHeight = f->coded_height;
            createInfo.ulNumOutputSurfaces = outputSurfaces;
            createInfo.vidLock = m_lock;
            if (adjustCreate) adjustCreate(createInfo);
            if (nvcuvid().cuvidCreateDecoder(&m_decoder, &createInfo) != CUDA_SUCCESS) return 0;
        }
        // Stored only after the decoder call succeeded. Right and bottom are exclusive: 16 to 320
        // is 304 samples wide. onDisplay uses this size for the pictures that follow.
        m_displayWidth = static_cast<unsigned>(f->display_area.right - f->display_area.left);
        m_displayHeight = static_cast<unsigned>(f->display_area.bottom - f->display_area.top);
        return static_cast<int>(surfaces);
    }

private:
    int onSequence(CUVIDEOFORMAT* f) {
        // Recorded before the answer is chosen, so refused sequences are counted too. A
        // sequenceResult hook replaces the default entirely; one that still wants a decoder calls
        // defaultSequence itself.
        sequences.push_back(*f);
        if (sequenceResult) return sequenceResult(*f);
        return defaultSequence(f);
    }
    int onDecode(CUVIDPICPARAMS* p) {
        decodes.push_back(*p);
        if (!decodeResult) return 0;
        return nvcuvid().cuvidDecodePicture(m_decoder, p) == CUDA_SUCCESS ? 1 : 0;
    }
    // Maps the picture, copies its display area, records it with its decode status and then unmaps
    // it. The copy has to come before the unmap, because tests compare samples long after the
    // callback.
    int onDisplay(CUVIDPARSERDISPINFO* d) {
        if (!displayResult) return 0;
        CUVIDPROCPARAMS vpp;
        std::memset(&vpp, 0, sizeof vpp);
        vpp.progressive_frame = d->progressive_frame;
        unsigned long long address = 0;
        unsigned pitch = 0;
        if (nvcuvid().cuvidMapVideoFrame64(m_decoder, d->picture_index, &address, &pitch, &vpp) != CUDA_SUCCESS) {
            return 0;
        }
        DisplayedPicture pic;
        pic.info = *d;
        pic.width = m_displayWidth;
        pic.height = m_displayHeight;
        pic.pitch = pitch;
        HwSimNvcuvidFrame frame{};
        // When the lookup fails the picture is still recorded, with no samples.
        if (NvcuvidSimControl::get().mappedFrame(address, &frame) == 0) {
            pic.frame = frame;
            // A target smaller than the display area holds less.
            pic.width = std::min(pic.width, frame.width);
            pic.height = std::min(pic.height, frame.height);
            // Bytes to copy per row, which may be less than pitch: 128 samples of P016 take 256
            // bytes.
            const unsigned row = pic.width * frame.bytesPerSample;
            for (unsigned y = 0; y < pic.height; ++y) {
                pic.luma.insert(pic.luma.end(), frame.host + static_cast<size_t>(y) * pitch,
                                frame.host + static_cast<size_t>(y) * pitch + row);
            }
            // Chroma starts after all rows of the mapped frame, not after the displayed ones. With
            // 120 rows shown of 128 it lies at pitch * 128; using 120 would read luma padding as
            // chroma.
            const unsigned char* chroma = frame.host + static_cast<size_t>(pitch) * frame.height;
            for (unsigned y = 0; y < pic.height / 2; ++y) {
                // A chroma row is as long as a luma row, since two half-width components alternate
                // in it.
                pic.chroma.insert(pic.chroma.end(), chroma + static_cast<size_t>(y) * pitch,
                                  chroma + static_cast<size_t>(y) * pitch + row);
            }
        }
        CUVIDGETDECODESTATUS status;
        std::memset(&status, 0, sizeof status);
        nvcuvid().cuvidGetDecodeStatus(m_decoder, d->picture_index, &status);
        statuses.push_back(status.decodeStatus);
        // The picture is moved away here and recorded before the unmap, so it is kept even if the
        // unmap fails and the callback answers 0.
        displayed.push_back(std::move(pic));
        if (keepMapped) {
            mapped.push_back(address);
            return 1;
        }
        return nvcuvid().cuvidUnmapVideoFrame64(m_decoder, address) == CUDA_SUCCESS ? 1 : 0;
    }

    CUVIDPARSERPARAMS m_params;
    CUvideoparser m_parser = nullptr;
    CUvideodecoder m_decoder = nullptr;
    CUvideoctxlock m_lock = nullptr;
    unsigned m_displayWidth = 0;
    unsigned m_displayHeight = 0;
};

// Resets the stand-in around every test and checks that the entry points bound.
class NvcuvidSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ctl().ok()) << "the NVCUVID stand-in's control functions did not load";
        // One entry point is checked for the whole table.
        ASSERT_NE(nvcuvid().cuvidMapVideoFrame64, nullptr);
        ctl().reset();
    }
    // Clears what a test set in the shared control object, so that no mode or script reaches the
    // next test.
    void TearDown() override { ctl().reset(); }
    static NvcuvidSimControl& ctl() { return NvcuvidSimControl::get(); }
};

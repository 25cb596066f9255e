// Decode-side control of the stand-in Media SDK runtime (sim/mfx), next to
// the general Control of mfx_sim_control.h (scripts, call log, violations,
// sessions), which applies to the DECODE entry points as to every other.
//
// The decoder model (mfx_sim_decoder.cpp):
// - Streams are recognised by their sequence header. A synthetic stream is
//   what the stand-in's encoder writes in synthetic mode (fixed parameter-set
//   templates carrying the size, slices carrying the "MFXS" fields, see
//   mfx_sim_control.h), recognised only while setSyntheticStreams is on;
//   every other stream is decoded by libavcodec's H.264 or HEVC decoder
//   (real mode).
// - DecodeHeader answers MFX_ERR_MORE_DATA until the data holds a whole
//   header (SPS and PPS; HEVC also VPS), leaving only the last three bytes
//   unread; with one it answers MFX_ERR_NONE, DataOffset on the first header
//   byte, FrameInfo of the stream: FourCC NV12 (P010 for a 10-bit stream),
//   Width and Height the coded size aligned up to 16, the picture size as
//   crop. A real stream is read as libavcodec reads it when the data holds
//   a picture, else from the SPS alone (sim/common/sim_sps.h), as a runtime
//   reads a header without a picture.
// - Formats: the modelled hardware decodes 4:2:0 at 8 bits (NV12) and, for
//   HEVC only, at 10 bits (P010), as Intel's decoders do (no H.264 above 8
//   bits). A header of any other format (H.264 High 10, 4:2:2, 4:4:4, 12
//   bits; sides beyond 65520) is read, FrameInfo filled (FourCC 0 where no
//   format fits), and refused with MFX_ERR_UNSUPPORTED; Query (FourCC
//   zeroed in out), Init and Reset answer H.264 with P010 or a bit depth
//   above 8 with MFX_ERR_UNSUPPORTED too, without a violation.
// - Query copies in to out; QueryIOSurf answers the scripted counts and type
//   (default Min = AsyncDepth + 1, Suggested = Min + 2, type EXTERNAL |
//   FROM_DECODE | SYSTEM_MEMORY). Init checks the mandated fields and, with
//   an allocator registered, allocates NumFrameSuggested frames through it
//   (released at DECODE_Close).
// - DecodeFrameAsync takes the data one access unit (picture) at a time and
//   stops at an event, DataOffset then on the rest: a picture to hand out
//   (MFX_ERR_NONE, the rest of a packet of two pictures still unread), a
//   second picture, or a new sequence header after a picture held back
//   for reordering, that needs another work surface (MFX_ERR_MORE_SURFACE),
//   or a new sequence header, of which every one in the data is checked,
//   with or without a picture in its unit: another size or bit depth
//   answers MFX_WRN_VIDEO_PARAM_CHANGED, nothing of its unit consumed, when
//   it fits the initialised size and FourCC (the call after Reset accepts
//   it); MFX_ERR_INCOMPATIBLE_VIDEO_PARAM otherwise (larger, another FourCC,
//   or a format the hardware does not decode), DataOffset then on the new
//   SPS (on the VPS just before it, for HEVC).
//   The work surface must be unlocked and at least the initialised size.
//   The runtime holds (Data.Locked, changed atomically) every surface that
//   carries a picture until its picture has been synchronised. Synthetic
//   pictures come out at once; real ones in display order as libavcodec
//   emits them. A null bitstream drains: every picture still inside comes
//   out, one per call, then MFX_ERR_MORE_DATA; a surface whose picture
//   libavcodec never gives up (within 17 access units, or by the end of a
//   drain) is released. Output surfaces carry the access unit's TimeStamp
//   and report their picture's sequence: Width and Height its aligned size,
//   the crop its visible size. Reset drops the pictures not yet handed out;
//   GetVideoParam then reports the new sequence's size. A picture that
//   libavcodec decoded beyond the initialised size or FourCC (a sequence
//   change the stand-in missed: its own fault) is not handed out; its
//   surface is released and a violation names the stand-in.
// - Pixels are written at SyncOperation through the application's frame
//   allocator (Lock / Unlock by Data.MemId, into the runtime's own copy of
//   the frame data), or straight into the planes when the surface has them.
// - Scripted DecodeFrameAsync statuses other than MFX_ERR_NONE answer
//   without effect, except
//   MFX_WRN_VIDEO_PARAM_CHANGED, which consumes `paramChangeConsumes` bytes,
//   and MFX_ERR_REALLOC_SURFACE, which grows the reported size to
//   `reallocSize`. Scripted SyncOperation statuses: positive leaves the task
//   running, negative drops it (its surface is released).
// - Nothing is touched after DECODE_Close (or MFXClose): the surfaces held
//   are released there, and every later call is refused.
//
// Records: the first 4096 (kCallLogCapacity) submissions and parameter
// records and the first 100000 pictures and waits are kept until reset.
//
// Threading: the decoders of different sessions run at the same time, each
// under its own session's lock; the settings and records here are shared
// under one short lock (held for a read or an append), so a test may read
// them while decoders run. Records of one session are in the order of its
// calls.
#pragma once

#include <mfx/mfxstructures.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mfx/mfx_sim_control.h"

namespace mfxsim {

// One DecodeFrameAsync call.
struct DecodeSubmitRecord {
    uint32_t session = 0;
    mfxStatus result = MFX_ERR_NONE;
    bool hadBitstream = false;
    std::vector<uint8_t> bytes;        // the unread data as handed in
    mfxU32 dataOffset = 0, dataLength = 0;
    mfxU64 timeStamp = 0;
    uintptr_t work = 0;                // surface_work
    uintptr_t output = 0;              // *surface_out on return
};

// One picture written into a surface (at SyncOperation).
struct DecodedPictureRecord {
    uint32_t session = 0;
    uintptr_t surface = 0;
    uint32_t order = 0;                // display order within the stream
    mfxU64 timeStamp = 0;
    uint16_t width = 0, height = 0;    // visible size
    mfxU32 fourcc = 0;
};

// One DecodeHeader (as written), DECODE_Init or DECODE_Reset (as passed in).
struct DecodeParamRecord {
    Call call = Call::DecodeInit;
    uint32_t session = 0;
    mfxStatus result = MFX_ERR_NONE;
    mfxVideoParam param{};             // ExtParam cleared
};

// Synthetic picture content: sample values of display picture `order`.
inline uint8_t syntheticY(uint32_t order, uint32_t x, uint32_t y) { return uint8_t(x + 2 * y + 7 * order); }
inline uint8_t syntheticU(uint32_t order, uint32_t x, uint32_t y) { return uint8_t(64 + x + 3 * y + order); }
inline uint8_t syntheticV(uint32_t order, uint32_t x, uint32_t y) { return uint8_t(192 - x + y + 5 * order); }

class DecodeControl {
public:
    virtual void reset() = 0;
    // QueryIOSurf answer; 0, 0 restores the default. type 0: the default type.
    virtual void setIoSurf(mfxU16 numFrameMin, mfxU16 numFrameSuggested, mfxU16 type) = 0;
    // Bytes a scripted MFX_WRN_VIDEO_PARAM_CHANGED consumes (default 0).
    virtual void setParamChangeConsumes(mfxU32 bytes) = 0;
    // Frame size GetVideoParam reports after a scripted MFX_ERR_REALLOC_SURFACE.
    virtual void setReallocSize(mfxU16 width, mfxU16 height) = 0;
    // FourCC DecodeHeader reports for synthetic streams (NV12 or P010).
    virtual void setSyntheticFourCC(mfxU32 fourcc) = 0;
    // While held, SyncOperation answers MFX_WRN_IN_EXECUTION.
    virtual void holdSync(bool hold) = 0;
    // Asynchronous mode (from the next DECODE_Init): a runtime worker thread
    // writes the pictures through the allocator; SyncOperation waits for it.
    virtual void setAsync(bool async) = 0;
    // Keeps the last n synchronised surfaces locked, as references (default 0).
    virtual void setReferenceHold(int n) = 0;
    // Recognise the stand-in encoder's synthetic streams (the "SSPS" marker in
    // a sequence header) from the next DecodeHeader or first header on; off,
    // every stream goes to libavcodec. Off when the runtime loads; reset()
    // keeps it, so a test program sets it once for all its tests.
    virtual void setSyntheticStreams(bool on) = 0;

    virtual std::vector<DecodeSubmitRecord> submits() const = 0;
    virtual std::vector<DecodedPictureRecord> pictures() const = 0;
    virtual std::vector<DecodeParamRecord> params() const = 0;
    // The wait argument of every SyncOperation on a decode task.
    virtual std::vector<mfxU32> syncWaits() const = 0;
    virtual int openDecoders() const = 0;
    virtual int heldSurfaces() const = 0;      // surfaces whose Data.Locked the runtime raised

protected:
    ~DecodeControl() = default;
};

inline DecodeControl& decodeControl() {
    static DecodeControl* ctl = nullptr;
    if (ctl) return *ctl;
    control();  // loads the runtime, or aborts with a message
    void* handle = dlopen(kRuntimeName, RTLD_NOW | RTLD_NOLOAD);
    using Fn = DecodeControl* (*)();
    Fn fn = handle ? reinterpret_cast<Fn>(dlsym(handle, "mfxsim_decode_control")) : nullptr;
    if (!fn) {
        std::fprintf(stderr, "mfxsim: the stand-in runtime has no decode control\n");
        std::abort();
    }
    ctl = fn();
    return *ctl;
}

// Benchmarks only: with the fast decode on (until switched off; reset keeps
// it) synthetic pictures are not written into their surfaces, which keep
// what they held, so that the runtime's own per-picture work does not hide
// the library's. False when the runtime cannot be reached.
inline bool setFastDecode(bool on) {
    if (!tryControl(nullptr)) return false;
    void* lib = dlopen(kRuntimeName, RTLD_NOW);  // kept loaded
    auto fn = reinterpret_cast<void (*)(int)>(lib ? dlsym(lib, "mfxsim_set_fast_decode") : nullptr);
    if (fn) fn(on ? 1 : 0);
    return fn != nullptr;
}

// Scope guard for decoder tests: resets both controls on construction and
// destruction.
class DecodeReset {
public:
    DecodeReset() { resetAll(); }
    ~DecodeReset() { resetAll(); }
    DecodeReset(const DecodeReset&) = delete;
    DecodeReset& operator=(const DecodeReset&) = delete;
    DecodeControl* operator->() const { return &decodeControl(); }
    Control& general() const { return control(); }

private:
    static void resetAll() {
        control().reset();
        decodeControl().reset();
    }
};

}  // namespace mfxsim

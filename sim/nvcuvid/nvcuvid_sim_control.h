// Control interface of the NVCUVID stand-in (libnvcuvid.so.1).
//
// The stand-in exports the seventeen NVCUVID entry points and, besides them,
// the extern "C" functions declared below. Tests reach them through
// dlopen("libnvcuvid.so.1") + dlsym, the name the product loads (the platform
// layer maps nvcuvid.dll to it), so the loader resolves both to the same loaded
// copy and the state seen here is the state the product's calls change.
// NvcuvidSimControl::get() does that lookup once and keeps its library
// reference for the life of the process: the product may load and free the
// library as often as it likes, the state stays until hwsim_nvcuvid_reset().
//
// Behaviour of the stand-in:
//  - Parsers run in one of two modes, chosen with hwsim_nvcuvid_set_mode for
//    parsers created afterwards. Either way cuvidParseVideoData calls the
//    sequence, decode and display callbacks inside the call, on the calling
//    thread, in stream order, and honours their results: 0 stops the parse,
//    which answers CUDA_ERROR_UNKNOWN; a sequence result above 1 becomes the
//    parser's number of decode surfaces. Picture indices stay below that
//    number, rotate through the free surfaces, and a surface is free again
//    once its picture has been displayed. Each displayed picture carries the
//    timestamp of the packet that brought it (0 when that packet had no
//    CUVID_PKT_TIMESTAMP).
//     * Real (default): H.264 and HEVC elementary streams (start codes) are
//       decoded with libavcodec behind the callbacks. Access units are
//       found in the byte stream; one is complete when the next one starts,
//       when its packet carries CUVID_PKT_ENDOFPICTURE or at
//       CUVID_PKT_ENDOFSTREAM, which also drains every held picture. The
//       sequence callback runs for every access unit that carries a
//       sequence parameter set and whenever the format changes; access
//       units before an accepted sequence are skipped. A unit whose
//       sequence parameter set differs from the last one starts a new
//       sequence: as a driver's parser does, every picture of the previous
//       sequence is displayed before its sequence callback. The display
//       area carries the sequence parameter set's cropping (left and top
//       offsets included); surfaces hold the whole coded picture. A unit's
//       timestamp is that of the packet holding its first NAL header (a
//       packet ending with the leading zero of the next start code does not
//       move it). A picture libavcodec has not given back 16 units after its
//       own was decoded is taken as dropped (a damaged unit): its surface is
//       free again, as a driver frees that of a picture it will not show.
//       The display order and delay are libavcodec's (ulMaxDisplayDelay is
//       only recorded). Other codecs are refused with
//       CUDA_ERROR_NOT_SUPPORTED.
//     * Scripted: every cuvidParseVideoData call takes the next packet
//       script of its parser's own queue (hwsim_nvcuvid_script_parser_packet)
//       or, when that is empty, the next one given with
//       hwsim_nvcuvid_script_packet (one queue for every scripted parser),
//       and performs its events in order, whatever the payload holds; a call
//       with no script left does nothing. Decoded pictures hold
//       hwsim_nvcuvid_pattern() samples of their picture number at the coded
//       size, bit depth and chroma format of the last sequence event.
//  - Decoders check their creation record against the capability table
//    (hwsim_nvcuvid_set_caps; defaults: H.264 4:2:0 8-bit up to 4096x4096,
//    HEVC 4:2:0 and 4:4:4 at 8, 10 and 12 bits up to 8192x8192), take the
//    picture parameters only as a parser callback in progress handed them out
//    (unchanged), and map a decoded surface as a frame of the target size in
//    the output format: luma rows at the pitch, then from pitch x target
//    height on the interleaved chroma rows (NV12, P016: half height), or the
//    U and V planes (4:4:4 formats). 16-bit samples are MSB-aligned. Bytes
//    between the row width and the pitch hold HWSIM_NVCUVID_SENTINEL. A
//    picture of another coded size (after a reconfiguration) is scaled to the
//    target by nearest neighbour. What lands in the target is the decoder's
//    display area of the picture (null: all of it), scaled by nearest
//    neighbour to its target rectangle (null: the whole target); samples
//    outside that rectangle hold HWSIM_NVCUVID_SENTINEL. Creation and
//    reconfiguration refuse an empty rectangle or one outside the coded
//    picture or the target with CUDA_ERROR_INVALID_VALUE. At most
//    ulNumOutputSurfaces frames of one decoder are mapped at once; one more
//    is refused as misuse (CUDA_ERROR_MAP_FAILED).
//  - A mapped frame is registered with the CUDA stand-in
//    (hwsim_cuda_register_region, while the process has libcuda.so.1 loaded;
//    this library takes no reference of its own on it and looks it up only
//    when either library loads, see hwsim_nvcuvid_attach_cuda) and the address
//    handed out is the opaque device address it gives, so the product's
//    cuMemcpy2DAsync_v2 is checked against the frame; unmapping unregisters
//    it. Without the CUDA stand-in the address is an opaque one of our own.
//    Either way hwsim_nvcuvid_mapped_frame gives the host memory behind it.
//  - Strict checks: a null, stale or foreign handle answers
//    CUDA_ERROR_INVALID_HANDLE, a null record CUDA_ERROR_INVALID_VALUE, a
//    call the object's state forbids (parsing or destroying a parser from its
//    own callback, reconfiguring with frames mapped, unlocking a lock not
//    held, destroying a decoder with frames still mapped, which leaves the
//    decoder and its frames as they are) CUDA_ERROR_NOT_PERMITTED. Each such
//    misuse, and the ones that are carried out all the same (destroying a
//    context lock still used by a decoder; decoding into a mapped surface),
//    is kept as a violation text beginning with the entry name; so are
//    picture parameters the decoder did not get as the parser handed them
//    out, or outside the decode callback, a reconfiguration to a coded size
//    beyond the creation maxima (ulMaxWidth, ulMaxHeight: a larger sequence
//    needs a new decoder), and a picture larger than the decoder's coded
//    size (all refused with CUDA_ERROR_INVALID_VALUE), and a parser running
//    out of free surfaces.
//    Creation records outside the capability table answer
//    CUDA_ERROR_NOT_SUPPORTED, other bad values (a target size above 16384
//    included, at reconfiguration too) CUDA_ERROR_INVALID_VALUE, without a
//    violation. hwsim_nvcuvid_live counts what is alive.
//  - cuvidMapVideoFrame and cuvidUnmapVideoFrame (32-bit addresses) are
//    recorded and answer CUDA_ERROR_NOT_SUPPORTED: frame addresses here need
//    64 bits.
//  - Every entry call is recorded with deep copies of the records passed in
//    and the calling thread; failure injection answers a chosen result
//    without doing anything. The record keeps the most recent
//    HWSIM_NVCUVID_CALL_LOG_CAPACITY calls (a ring: older ones are dropped,
//    hwsim_nvcuvid_call_log_dropped counts them), so long runs stay flat;
//    hwsim_nvcuvid_call_count counts every call since reset.
//  - The decode status of a surface is cuvidDecodeStatus_Success once
//    decoded (cuvidDecodeStatus_Error when libavcodec refused its data),
//    cuvidDecodeStatus_Invalid before, or what hwsim_nvcuvid_set_decode_status
//    set for that decode.
//  - Nothing sleeps. A call waits only for a lock another call holds for a
//    moment, or for work on the same object: a map, unmap or decode of one
//    decoder waits while another thread renders a frame of that decoder,
//    and an unmap while a CUDA copy from that frame is in progress.
//
// Two more builds lack one export each, under the same file name in a
// directory of their own below the stand-in directory: "nvcuvid-no-map64"
// (no cuvidMapVideoFrame64) and "nvcuvid-no-map" (no cuvidMapVideoFrame). A
// test puts that directory first on the loader path (in a child process) or
// opens the library by its full path. The CMake function
// hwsim_nvcuvid_add_variant builds one without any chosen exports.
//
// Threading: every function may be called from any thread. As a driver does,
// the stand-in keeps each parser's and each decoder's state under a lock of
// its own (a parser runs its callbacks, libavcodec included, under none),
// and its process-wide state (handle tables, configuration, call record,
// failure plan, violations) under short locks held only for a lookup, a
// table change or one record: sessions on several threads run side by side.
// The call record keeps every call in the order the calls began (each
// thread's calls in its own order, a parse before the calls made from its
// callbacks); failures are counted in that order too.
// hwsim_nvcuvid_reset must not be called from inside a callback, nor while
// other threads are in calls. Records are copies; the data pointers inside
// them stay valid until the next reset or until the record is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/sim_control_loader.h"
#include "vendor/nvcuvid_api.h"

extern "C" {

enum {
    HWSIM_NVCUVID_MODE_REAL = 0,      // libavcodec behind the callbacks
    HWSIM_NVCUVID_MODE_SCRIPTED = 1   // packet scripts behind the callbacks
};

// Calls kept in the call record.
enum { HWSIM_NVCUVID_CALL_LOG_CAPACITY = 1024 };

// Byte held by the padding of every mapped row (between width and pitch).
enum { HWSIM_NVCUVID_SENTINEL = 0xA5 };

// Events of a packet script.
enum {
    HWSIM_NVCUVID_SEQUENCE = 1,   // sequence callback with `format`
    HWSIM_NVCUVID_DECODE = 2,     // decode callback for picture `picture`
    HWSIM_NVCUVID_DISPLAY = 3     // display callback for picture `picture` (decoded earlier)
};

struct HwSimNvcuvidEvent {
    int kind;
    int picture;                // the test's number of the picture (decode, display)
    CUVIDEOFORMAT format;       // sequence
    int intra;                  // decode: intra_pic_flag
    int reference;              // decode: ref_pic_flag
    int progressive_frame;      // display
    int top_field_first;        // display
    int repeat_first_field;     // display
};

// One row of the capability table (codec, chroma format, bit depth).
struct HwSimNvcuvidCaps {
    int supported;
    unsigned int outputFormatMask;   // bit n: cudaVideoSurfaceFormat n
    unsigned int maxWidth;
    unsigned int maxHeight;
    unsigned int maxMBCount;
    unsigned int minWidth;
    unsigned int minHeight;
};

// One recorded entry call (every entry point is recorded, failures too).
struct HwSimNvcuvidCall {
    char entry[32];             // published entry name, e.g. "cuvidMapVideoFrame64"
    uint64_t thread;            // (uint64_t)pthread_self() of the caller
    int result;                 // CUresult answered
    int injected;               // 1 when the result was injected
    void* handle;               // handle argument; for the create calls the handle made
    int intArg;                 // picture index (status, map), lock flags
    unsigned long long address; // map: address handed out; unmap: address passed
    unsigned int pitch;         // map: pitch handed out
    CUcontext context;          // cuvidCtxLockCreate: the context passed
    CUcontext current;          // caller's current CUDA context (null without the CUDA stand-in)
    int recordGiven;            // 0 when the record argument was null
    // The record passed in, copied when the call began (for caps: after it).
    CUVIDPARSERPARAMS parserParams;          // cuvidCreateVideoParser
    CUVIDSOURCEDATAPACKET packet;            // cuvidParseVideoData; payload points at `data`
    CUVIDDECODECAPS caps;                    // cuvidGetDecoderCaps
    CUVIDDECODECREATEINFO createInfo;        // cuvidCreateDecoder
    CUVIDRECONFIGUREDECODERINFO reconfigure; // cuvidReconfigureDecoder
    CUVIDPICPARAMS picParams;                // cuvidDecodePicture; pBitstreamData points at `data`,
                                             // pSliceDataOffsets is cleared
    CUVIDPROCPARAMS procParams;              // cuvidMapVideoFrame64 / cuvidMapVideoFrame
    CUVIDGETDECODESTATUS status;             // cuvidGetDecodeStatus, as answered
    const unsigned char* data;               // copy of the payload / bitstream (until reset)
    unsigned int dataSize;
};

// Objects alive right now (all zero after a clean teardown).
struct HwSimNvcuvidLive {
    int parsers;
    int decoders;
    int mappings;       // frames mapped and not unmapped
    int ctxLocks;
    int heldCtxLocks;   // cuvidCtxLock calls not yet balanced by cuvidCtxUnlock
    int mostMapped;     // most frames of one decoder mapped at once since reset
};

// What lies behind a mapped frame's address.
struct HwSimNvcuvidFrame {
    const unsigned char* host;  // first byte (luma row 0)
    size_t size;                // bytes
    unsigned int pitch;
    unsigned int width;         // target width in samples
    unsigned int height;        // target height (the surface height)
    unsigned int bytesPerSample;
    int format;                 // cudaVideoSurfaceFormat
    int pictureIndex;
    int picture;                // scripted picture number; -1 in real mode
    int decodeOrdinal;          // the decode (1 = first since reset) that filled the surface
};

// ---- lifecycle and configuration
void hwsim_nvcuvid_reset(void);   // destroys what is alive; default mode, caps and pitch; empty record and scripts; no faults
void hwsim_nvcuvid_set_mode(int mode);   // for parsers created afterwards
void hwsim_nvcuvid_script_packet(const HwSimNvcuvidEvent* events, int count);   // appends one packet's events
// Appends one packet's events to the own queue of one scripted parser (see
// above), which its parses take before the shared queue: sessions on several
// threads each run their own script. 0, or -1 when parser is not a live
// scripted parser.
int hwsim_nvcuvid_script_parser_packet(CUvideoparser parser, const HwSimNvcuvidEvent* events, int count);
int hwsim_nvcuvid_script_left(void);     // packet scripts not yet taken
// Sets one capability row; caps null removes it (then unsupported).
void hwsim_nvcuvid_set_caps(int codec, int chromaFormat, int bitDepthMinus8, const HwSimNvcuvidCaps* caps);
// Mapped pitch: row bytes plus at least minPadding, rounded up to alignment
// (default 256 and 64).
void hwsim_nvcuvid_set_pitch(unsigned int alignment, unsigned int minPadding);
// The decodeOrdinal-th cuvidDecodePicture since reset (1 = the first) reports status.
void hwsim_nvcuvid_set_decode_status(int decodeOrdinal, int status);

// ---- failure injection
// The nth call (1 = the next one) of the named entry, counted from this call,
// answers result without doing anything. nth 0: every call until cleared.
void hwsim_nvcuvid_fail_call(const char* entry, int nth, int result);
void hwsim_nvcuvid_clear_failures(void);

// ---- record and state
int hwsim_nvcuvid_call_count(const char* entry);    // calls of one entry since reset; null: all
int hwsim_nvcuvid_call_log_size(void);     // calls kept (at most HWSIM_NVCUVID_CALL_LOG_CAPACITY)
int hwsim_nvcuvid_call_log_dropped(void);  // calls since reset no longer kept
// Kept call `index`, 0 the oldest kept; 0 ok, -1 out of range.
int hwsim_nvcuvid_call_log_entry(int index, HwSimNvcuvidCall* out);
void hwsim_nvcuvid_live(HwSimNvcuvidLive* out);
int hwsim_nvcuvid_violation_count(void);
int hwsim_nvcuvid_violation(int index, char* text, int size);   // copies one text; its length, -1 out of range
int hwsim_nvcuvid_mapped_frame(unsigned long long address, HwSimNvcuvidFrame* out);   // 0 ok, -1 not mapped

// ---- for the CUDA stand-in (hwsim_cuda_hooks in cuda/cuda_sim_control.h)
// Its load hands over the functions it has for this library, its unload
// takes them back; an attach while another copy's are attached changes
// nothing, and so does a detach of functions not attached.
struct HwSimCudaHooks;
void hwsim_nvcuvid_attach_cuda(const HwSimCudaHooks* hooks);
void hwsim_nvcuvid_detach_cuda(const HwSimCudaHooks* hooks);

}  // extern "C"

// Sample value (bitDepth bits) of a scripted picture: plane 0 luma, 1 U, 2 V,
// at column x and row y of that plane, before any conversion to the output
// format (8-bit formats take the top 8 bits, 16-bit ones shift it to the MSB).
inline unsigned hwsim_nvcuvid_pattern(int picture, int plane, unsigned x, unsigned y, int bitDepth) {
    const unsigned mask = (1u << bitDepth) - 1u;
    const unsigned p = static_cast<unsigned>(picture);
    switch (plane) {
    case 0: return (p * 37u + x * 3u + y * 7u) & mask;
    case 1: return (p * 11u + x * 5u + y * 2u + 64u) & mask;
    default: return (p * 13u + x * 2u + y * 5u + 160u) & mask;
    }
}

// Benchmarks only: with the fast path on (until switched off; reset keeps
// it) a packet script taken goes back to the end of the queue, so that a
// short script repeats for ever; a scripted picture of the same number and
// format as the last one shares its samples; and an unmapped frame keeps its
// rendered memory for the next map of the same picture. The stand-in's own
// per-picture work (the pattern, the rendering) then does not hide the
// library's. False when the stand-in cannot be reached.
inline bool hwsimNvcuvidSetFastPath(bool on) {
    void* lib = sim::openLibrary("libnvcuvid.so.1");  // kept loaded
    auto fn = reinterpret_cast<void (*)(int)>(sim::librarySymbol(lib, "hwsim_nvcuvid_set_fast_path"));
    if (fn) fn(on ? 1 : 0);
    return fn != nullptr;
}

// Header-only loader: the control functions of the loaded stand-in.
class NvcuvidSimControl : public sim::ControlLoader<NvcuvidSimControl> {
public:
#define HWSIM_NVCUVID_CONTROL(X)                                                                          \
    X(reset, hwsim_nvcuvid_reset) X(setMode, hwsim_nvcuvid_set_mode)                                      \
    X(scriptPacket, hwsim_nvcuvid_script_packet) X(scriptLeft, hwsim_nvcuvid_script_left)                 \
    X(scriptParserPacket, hwsim_nvcuvid_script_parser_packet)                                             \
    X(setCaps, hwsim_nvcuvid_set_caps) X(setPitch, hwsim_nvcuvid_set_pitch)                               \
    X(setDecodeStatus, hwsim_nvcuvid_set_decode_status) X(failCall, hwsim_nvcuvid_fail_call)              \
    X(clearFailures, hwsim_nvcuvid_clear_failures) X(callCount, hwsim_nvcuvid_call_count)                 \
    X(callLogSize, hwsim_nvcuvid_call_log_size) X(callLogEntry, hwsim_nvcuvid_call_log_entry)             \
    X(callLogDropped, hwsim_nvcuvid_call_log_dropped)                                                     \
    X(live, hwsim_nvcuvid_live) X(violationCount, hwsim_nvcuvid_violation_count)                          \
    X(violation, hwsim_nvcuvid_violation) X(mappedFrame, hwsim_nvcuvid_mapped_frame)

    HWSIM_NVCUVID_CONTROL(HWSIM_CONTROL_MEMBER)

    // Convenience: the recorded calls of one entry (null: all), in call order.
    std::vector<HwSimNvcuvidCall> calls(const char* entry = nullptr) const {
        std::vector<HwSimNvcuvidCall> out;
        const int n = callLogSize();
        for (int i = 0; i < n; ++i) {
            HwSimNvcuvidCall c;
            if (callLogEntry(i, &c) != 0) break;
            if (!entry || std::string(c.entry) == entry) out.push_back(c);
        }
        return out;
    }
    // Convenience: every violation text since reset.
    std::vector<std::string> violations() const {
        std::vector<std::string> out;
        const int n = violationCount();
        for (int i = 0; i < n; ++i) {
            char text[512];
            if (violation(i, text, sizeof text) >= 0) out.emplace_back(text);
        }
        return out;
    }
    HwSimNvcuvidLive liveCounts() const {
        HwSimNvcuvidLive l{};
        live(&l);
        return l;
    }

    // Convenience: script events and formats.
    static HwSimNvcuvidEvent sequence(const CUVIDEOFORMAT& format) {
        HwSimNvcuvidEvent e{};
        e.kind = HWSIM_NVCUVID_SEQUENCE;
        e.format = format;
        return e;
    }
    static HwSimNvcuvidEvent decode(int picture, int intra = 0, int reference = 1) {
        HwSimNvcuvidEvent e{};
        e.kind = HWSIM_NVCUVID_DECODE;
        e.picture = picture;
        e.intra = intra;
        e.reference = reference;
        return e;
    }
    static HwSimNvcuvidEvent display(int picture, int repeatFirstField = 0) {
        HwSimNvcuvidEvent e{};
        e.kind = HWSIM_NVCUVID_DISPLAY;
        e.picture = picture;
        e.progressive_frame = 1;
        e.repeat_first_field = repeatFirstField;
        return e;
    }
    // A format with the display area (left, top, right, bottom).
    static CUVIDEOFORMAT format(cudaVideoCodec codec, unsigned codedWidth, unsigned codedHeight, int left, int top,
                                int right, int bottom, cudaVideoChromaFormat chroma = cudaVideoChromaFormat_420,
                                int bitDepthMinus8 = 0) {
        CUVIDEOFORMAT f{};
        f.codec = codec;
        f.frame_rate.numerator = 30;
        f.frame_rate.denominator = 1;
        f.progressive_sequence = 1;
        f.bit_depth_luma_minus8 = static_cast<unsigned char>(bitDepthMinus8);
        f.bit_depth_chroma_minus8 = static_cast<unsigned char>(bitDepthMinus8);
        f.coded_width = codedWidth;
        f.coded_height = codedHeight;
        f.display_area.left = left;
        f.display_area.top = top;
        f.display_area.right = right;
        f.display_area.bottom = bottom;
        f.chroma_format = chroma;
        f.display_aspect_ratio.x = right - left;
        f.display_aspect_ratio.y = bottom - top;
        return f;
    }

private:
    HWSIM_CONTROL_CONSTRUCTOR(NvcuvidSimControl, "libnvcuvid.so.1", HWSIM_NVCUVID_CONTROL)
};

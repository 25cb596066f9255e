// Parser base (surface rotation, callback calls) and the scripted parser.
#include <cstring>
#include <map>
#include <mutex>

#include "nvcuvid/nvcuvid_sim_internal.h"

namespace nvsim {

namespace {

// Plays packet scripts as parser callbacks, on top of a base that hands out decode surfaces in
// rotation. A parse call takes one script and runs its events in order on the calling thread: a
// sequence event sets the format and may change the surface count, a decode event fills a picture
// and claims a surface, and a display event reports that picture and frees the surface. Pictures
// may stay held between parse calls, so decode and display can come from different packets. The
// first failing event ends the packet, and the effects of the events before it remain.
constexpr unsigned kMaxSurfaces = 64;

// Rounds up, so an odd size keeps its last sample: 17 subsampled gives 9.
unsigned chromaPlaneSize(unsigned size, bool subsampled) { return subsampled ? (size + 1) / 2 : size; }

}  // namespace

void Content::allocate(unsigned w, unsigned h, int chroma, int depth) {
    width = w;
    height = h;
    chromaFormat = chroma;
    bitDepth = depth;
    // Width is halved for 4:2:0 and 4:2:2, height for 4:2:0 alone: 16x16 gives 8x8 chroma in 4:2:0
    // and 8x16 in 4:2:2. Monochrome gets 0x0, which leaves both chroma planes empty.
    chromaWidth = chroma == cudaVideoChromaFormat_Monochrome ? 0 : chromaPlaneSize(w, chroma != cudaVideoChromaFormat_444);
    chromaHeight = chroma == cudaVideoChromaFormat_Monochrome ? 0 : chromaPlaneSize(h, chroma == cudaVideoChromaFormat_420);
    planes[0].assign(static_cast<size_t>(w) * h, 0);
    planes[1].assign(static_cast<size_t>(chromaWidth) * chromaHeight, 0);
    planes[2].assign(static_cast<size_t>(chromaWidth) * chromaHeight, 0);
}

// Needs allocate() to have run first, since it writes by index into planes of that size. Empty
// chroma planes are passed over because their loops run zero times.
void fillPattern(Content& content, int picture) {
    for (int plane = 0; plane < 3; ++plane) {
        const unsigned w = plane == 0 ? content.width : content.chromaWidth;
        const unsigned h = plane == 0 ? content.height : content.chromaHeight;
        for (unsigned y = 0; y < h; ++y) {
            for (unsigned x = 0; x < w; ++x) {
                content.planes[plane][static_cast<size_t>(y) * w + x] =
                    static_cast<uint16_t>(hwsim_nvcuvid_pattern(picture, plane, x, y, content.bitDepth));
            }
        }
    }
    content.picture = picture;
    content.ready = true;
}

SimParser::SimParser(const CUVIDPARSERPARAMS& params) : m_params(params) {
    // At least one surface, because decode() takes remainders by this count.
    m_surfaceCount = params.ulMaxNumDecodeSurfaces ? params.ulMaxNumDecodeSurfaces : 1;
    if (m_surfaceCount > kMaxSurfaces) m_surfaceCount = kMaxSurfaces;
    // Sized for the maximum and not for the current count, so a surface claimed before a sequence
    // lowers the count can still be released by its index.
    m_inUse.assign(kMaxSurfaces, false);
}

bool SimParser::sequence(const CUVIDEOFORMAT& format) {
    if (!m_params.pfnSequenceCallback) return true;
    // The callback gets a copy, so whatever it writes there does not reach the caller's format.
    CUVIDEOFORMAT copy = format;
    const int result = m_params.pfnSequenceCallback(m_params.pUserData, &copy);
    if (result == 0) return false;
    // An answer of 1 accepts the format and leaves the count alone; 8 sets it to 8 and 100 is cut
    // to 64. Surfaces already in use stay marked.
    if (result > 1) m_surfaceCount = static_cast<unsigned>(result) > kMaxSurfaces ? kMaxSurfaces : result;
    return true;
}

bool SimParser::decode(const ContentPtr& content, const CUVIDEOFORMAT& format, const unsigned char* data,
                       unsigned size, int intra, int reference, int* surface) {
    int chosen = -1;
    for (unsigned i = 0; i < m_surfaceCount; ++i) {
        // The search starts after the last surface given out and wraps round. With 4 surfaces,
        // m_nextSurface 3 and surface 3 in use, the candidates are 3, then 0; if 0 is free it is
        // chosen and the next search starts at 1.
        const unsigned candidate = (m_nextSurface + i) % m_surfaceCount;
        if (!m_inUse[candidate]) {
            chosen = static_cast<int>(candidate);
            break;
        }
    }
    if (chosen < 0) {
        addViolation("parser: no free decode surface among " + std::to_string(m_surfaceCount) +
                     " (the sequence callback asked for too few)");
        return false;
    }
    m_nextSurface = (static_cast<unsigned>(chosen) + 1) % m_surfaceCount;
    m_inUse[chosen] = true;
    *surface = chosen;
    // Without a decode callback the picture counts as decoded and keeps its surface until display.
    if (!m_params.pfnDecodePicture) return true;

    CUVIDPICPARAMS params;
    std::memset(&params, 0, sizeof params);
    // Sizes in 16-sample macroblocks, rounded up: 1920x1080 gives 120 by 68.
    params.PicWidthInMbs = static_cast<int>((format.coded_width + 15) / 16);
    params.FrameHeightInMbs = static_cast<int>((format.coded_height + 15) / 16);
    params.CurrPicIdx = chosen;
    params.nBitstreamDataLen = size;
    params.pBitstreamData = data;
    params.nNumSlices = 1;
    // Static, so the pointer stored in the parameters does not refer to this call's stack. The
    // packet is presented as a single slice starting at offset 0.
    static const unsigned kSliceOffsets[1] = {0};
    params.pSliceDataOffsets = kSliceOffsets;
    params.ref_pic_flag = reference;
    params.intra_pic_flag = intra;
    // The registration lasts just as long as the callback: it must exist before the callback can
    // hand the parameters to a decoder, and it is retired whatever the answer.
    const uint64_t token = issuePicture(params, content);
    const int result = m_params.pfnDecodePicture(m_params.pUserData, &params);
    retirePicture(token);
    if (result == 0) {
        releaseSurface(chosen);
        return false;
    }
    return true;
}

bool SimParser::display(int surface, CUvideotimestamp timestamp, int progressive, int topFieldFirst,
                        int repeatFirstField) {
    bool ok = true;
    if (m_params.pfnDisplayPicture) {
        CUVIDPARSERDISPINFO info;
        std::memset(&info, 0, sizeof info);
        info.picture_index = surface;
        info.progressive_frame = progressive;
        info.top_field_first = topFieldFirst;
        info.repeat_first_field = repeatFirstField;
        info.timestamp = timestamp;
        ok = m_params.pfnDisplayPicture(m_params.pUserData, &info) != 0;
    }
    // Released after the callback, so the surface is still marked in use while the client handles
    // it, and also when the answer was 0; otherwise a refused picture would hold its surface.
    releaseSurface(surface);
    return ok;
}

void SimParser::releaseSurface(int surface) {
    if (surface >= 0 && static_cast<unsigned>(surface) < m_inUse.size()) m_inUse[surface] = false;
}

void SimParser::releaseAllSurfaces() { m_inUse.assign(kMaxSurfaces, false); }

namespace {

// Performs the next packet script per parse call: its own when it has one
// left, otherwise the next of the shared queue.
class ScriptedParser : public SimParser {
public:
    explicit ScriptedParser(const CUVIDPARSERPARAMS& params) : SimParser(params) {
        // A usable default (16x16, 4:2:0, 8 bits), so a script may decode before any sequence
        // event.
        std::memset(&m_format, 0, sizeof m_format);
        m_format.codec = params.CodecType;
        m_format.coded_width = 16;
        m_format.coded_height = 16;
        m_format.chroma_format = cudaVideoChromaFormat_420;
    }

    bool addScript(std::vector<HwSimNvcuvidEvent> events) override {
        std::lock_guard<std::mutex> lock(m_scriptMutex);
        m_scripts.push_back(std::move(events));
        return true;
    }

    CUresult parse(const CUVIDSOURCEDATAPACKET& packet) override {
        // The event loop walks this member while callbacks run, so parse must not be entered again
        // on this parser until it returns.
        std::vector<HwSimNvcuvidEvent>& events = m_events;
        bool own;
        {
            // Held just while a script is taken. Callbacks run without it, so one of them may call
            // addScript without deadlocking on this non-recursive mutex.
            std::lock_guard<std::mutex> lock(m_scriptMutex);
            own = takeScriptPacket(m_scripts, &events);
        }
        // The shared queue is touched only when this parser's own queue is empty. With both empty
        // the packet is accepted and no callback runs.
        if (!own && !takeScriptPacket(&events)) return CUDA_SUCCESS;
        const CUvideotimestamp timestamp = (packet.flags & CUVID_PKT_TIMESTAMP) ? packet.timestamp : 0;
        for (const HwSimNvcuvidEvent& e : events) {
            switch (e.kind) {
            case HWSIM_NVCUVID_SEQUENCE:
                // Kept for later decode events too, in this packet and in following ones.
                m_format = e.format;
                if (!sequence(e.format)) return CUDA_ERROR_UNKNOWN;
                break;
            case HWSIM_NVCUVID_DECODE: {
                if (m_pictures.count(e.picture)) {
                    addViolation("script: picture " + std::to_string(e.picture) + " decoded again before display");
                    return CUDA_ERROR_INVALID_VALUE;
                }
                ContentPtr content = pictureContent(e.picture);
                int surface = -1;
                if (!decode(content, m_format, packet.payload, packet.payload_size, e.intra, e.reference, &surface)) {
                    return CUDA_ERROR_UNKNOWN;
                }
                // Recorded only after decode() succeeded, so a refused picture holds no entry and
                // its number may be used again. The timestamp is that of the decoding packet:
                // decoded at 1000 and displayed during a packet stamped 2000, the picture is
                // reported with 1000.
                m_pictures[e.picture] = Held{surface, timestamp};
                break;
            }
            case HWSIM_NVCUVID_DISPLAY: {
                auto it = m_pictures.find(e.picture);
                if (it == m_pictures.end()) {
                    addViolation("script: display of picture " + std::to_string(e.picture) + " never decoded");
                    return CUDA_ERROR_INVALID_VALUE;
                }
                // Copied out because erase() invalidates the iterator. The entry goes before the
                // callback runs, which matches display() freeing the surface even on failure.
                const Held held = it->second;
                m_pictures.erase(it);
                if (!display(held.surface, held.timestamp, e.progressive_frame, e.top_field_first,
                             e.repeat_first_field)) {
                    return CUDA_ERROR_UNKNOWN;
                }
                break;
            }
            default:
                addViolation("script: unknown event kind " + std::to_string(e.kind));
                return CUDA_ERROR_INVALID_VALUE;
            }
        }
        return CUDA_SUCCESS;
    }

private:
    struct Held {
        int surface;
        CUvideotimestamp timestamp;
    };

    // The samples of a scripted picture at the current format. On the fast
    // path a picture of the same number and format as the last one shares
    // its samples (contents are never changed once filled).
    ContentPtr pictureContent(int picture) {
        const unsigned w = m_format.coded_width, h = m_format.coded_height;
        // The format stores depth minus 8, so a field of 2 means 10-bit samples.
        const int chroma = m_format.chroma_format, depth = 8 + m_format.bit_depth_luma_minus8;
        const ContentPtr& last = m_lastContent;
        if (fastPath() && last && last->picture == picture && last->width == w && last->height == h &&
            last->chromaFormat == chroma && last->bitDepth == depth)
            return last;
        auto content = std::make_shared<Content>();
        content->allocate(w, h, chroma, depth);
        fillPattern(*content, picture);
        // Stored after filling, so a reused content is complete. Just one is remembered: pictures
        // 0, 1, 0 are each built anew, while 0, 0, 0 is built once.
        if (fastPath()) m_lastContent = content;
        return content;
    }

    CUVIDEOFORMAT m_format;
    std::map<int, Held> m_pictures;   // decoded, not yet displayed
    std::vector<HwSimNvcuvidEvent> m_events;   // the packet script being run
    // Null until a picture is built on the fast path; shared with whoever else still holds that
    // content.
    ContentPtr m_lastContent;
    std::mutex m_scriptMutex;                  // guards m_scripts (addScript comes from any thread)
    std::deque<std::vector<HwSimNvcuvidEvent>> m_scripts;   // this parser's own packet scripts
};

}  // namespace

std::unique_ptr<SimParser> createScriptedParser(const CUVIDPARSERPARAMS& params) {
    return std::make_unique<ScriptedParser>(params);
}

}  // namespace nvsim

// Pieces shared by the NVCUVID stand-in's sources: decoded picture contents,
// the parser base with its surface rotation and callback calls, the two parser
// modes, and the hooks into the stand-in's state.
//
// Threading: a parser object is used by one thread at a time (the stand-in
// marks it busy while it parses), but for addScript, which may come from any
// thread; the hooks take the stand-in's short locks themselves, so a parser
// calls them with no lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "nvcuvid/nvcuvid_sim_control.h"
#include "vendor/nvcuvid_api.h"

namespace nvsim {

// One picture as the "hardware" decoded it: samples of bitDepth bits at the
// coded size, chroma planes at the chroma format's resolution.
struct Content {
    unsigned width = 0;
    unsigned height = 0;
    int chromaFormat = cudaVideoChromaFormat_420;
    int bitDepth = 8;
    unsigned chromaWidth = 0;
    unsigned chromaHeight = 0;
    std::vector<uint16_t> planes[3];
    bool ready = false;            // samples present (real mode: once libavcodec gave the frame)
    int status = cuvidDecodeStatus_Success;
    int picture = -1;              // scripted picture number

    void allocate(unsigned w, unsigned h, int chroma, int depth);
};
using ContentPtr = std::shared_ptr<Content>;

// Fills the content with the scripted pattern of a picture.
void fillPattern(Content& content, int picture);

// ---- hooks into the stand-in's state (each locks it)
void addViolation(const std::string& text);
// Registers picture parameters handed to a decode callback; the decoder
// accepts only registered ones. Returns the token kept in the parameters.
uint64_t issuePicture(CUVIDPICPARAMS& params, const ContentPtr& content);
void retirePicture(uint64_t token);

class SimParser {
public:
    explicit SimParser(const CUVIDPARSERPARAMS& params);
    virtual ~SimParser() = default;
    SimParser(const SimParser&) = delete;
    SimParser& operator=(const SimParser&) = delete;

    // One packet: the callbacks run inside.
    virtual CUresult parse(const CUVIDSOURCEDATAPACKET& packet) = 0;
    // Appends a packet script for this parser alone; false when the parser
    // does not run scripts.
    virtual bool addScript(std::vector<HwSimNvcuvidEvent> events) {
        (void)events;
        return false;
    }

protected:
    // Sequence callback; false when it answered 0. A result above 1 becomes
    // the number of decode surfaces.
    bool sequence(const CUVIDEOFORMAT& format);
    // Takes a free surface and calls the decode callback for the content.
    // False when no surface is free or the callback answered 0 (the surface is
    // free again then).
    bool decode(const ContentPtr& content, const CUVIDEOFORMAT& format, const unsigned char* data, unsigned size,
                int intra, int reference, int* surface);
    // Display callback for a decoded surface, which is free again afterwards.
    bool display(int surface, CUvideotimestamp timestamp, int progressive, int topFieldFirst, int repeatFirstField);
    void releaseSurface(int surface);
    void releaseAllSurfaces();

    CUVIDPARSERPARAMS m_params;
    unsigned m_surfaceCount = 1;
    std::vector<bool> m_inUse;
    unsigned m_nextSurface = 0;
};

// Parsers of the two modes. createRealParser answers null for a codec it
// cannot decode.
std::unique_ptr<SimParser> createScriptedParser(const CUVIDPARSERPARAMS& params);
std::unique_ptr<SimParser> createRealParser(const CUVIDPARSERPARAMS& params);

// Next packet script of a queue; false when none is left. On the fast path
// the script taken goes back to the end of the queue, so a short script
// repeats for ever. The caller holds the queue's lock.
bool takeScriptPacket(std::deque<std::vector<HwSimNvcuvidEvent>>& scripts, std::vector<HwSimNvcuvidEvent>* out);
// The same from the queue all scripted parsers share (it locks it).
bool takeScriptPacket(std::vector<HwSimNvcuvidEvent>* out);

// The benchmark fast path (hwsim_nvcuvid_set_fast_path).
bool fastPath();

}  // namespace nvsim

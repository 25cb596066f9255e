// The NVENC stand-in's model of one session's decoded picture buffer, as the
// published interface describes the device: a buffer of the configured size,
// each new picture predicted from the most recent valid reference (intra when
// none is left), and nvEncInvalidateRefFrames marking a picture and every
// picture reconstructed from it as invalid. For H.264 the per-picture
// long-term fields are followed: a picture marked long-term takes its slot
// (replacing the picture there), and a picture that asks for long-term
// references is predicted from the newest valid one its bitmap names.
//
// Choices where the published interface says nothing (also listed in
// nvenc_sim_control.h):
//  - a size of 0 means 4 pictures;
//  - references leave the buffer in coding order (sliding window) whether
//    valid or not; long-term pictures leave only when their slot is marked
//    again or an IDR empties the buffer;
//  - a picture whose long-term bitmap names no valid picture is predicted
//    from the most recent valid reference, like one that asks for none;
//  - non-reference pictures (B) are predicted like the others but never
//    enter the buffer, so their long-term marks are ignored;
//  - the model remembers the last kKept pictures (and every one still in the
//    buffer); an invalidation reaches pictures derived from it through those.
//
// Not thread-safe: the stand-in calls it under the session's own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <vector>

namespace nvsim {

class ReferenceModel {
public:
    static constexpr size_t kKept = 256;
    static constexpr int kDefaultSize = 4;
    static constexpr int kMaxSize = 16;

    struct Config {
        int size = 0;           // pictures the buffer holds (0: kDefaultSize)
        int longTermFrames = 0; // long-term slots (H.264)
        bool longTerm = false;  // the session marks and uses long-term references
    };

    // What one coded picture is and asks.
    struct Picture {
        int submission = -1;
        uint32_t frameIdx = 0;
        uint64_t timestamp = 0;
        bool idr = false;
        bool reference = true;   // enters the buffer
        bool markLongTerm = false;
        uint32_t markSlot = 0;
        bool useLongTerm = false;
        uint32_t useBitmap = 0;
        size_t tag = 0;          // the caller's record of the picture
    };

    // What it was predicted from.
    struct Prediction {
        bool intra = true;
        int refSubmission = -1;
        uint32_t refFrameIdx = 0;
        uint64_t refTimestamp = 0;
        int refSlot = -1;        // the long-term slot it came from, -1 short-term or none
        bool usedAsked = false;  // a long-term picture the bitmap names was used
        int markedSlot = -1;     // the long-term slot the picture took, -1 none
        bool enteredBuffer = false;
        const char* misuse = nullptr;
    };

    void configure(const Config& config) {
        m_config = config;
        if (m_config.size <= 0) m_config.size = kDefaultSize;
        if (m_config.size > kMaxSize) m_config.size = kMaxSize;
        if (m_config.longTermFrames < 0) m_config.longTermFrames = 0;
        trim();
    }

    void clear() {
        m_coded.clear();
        m_shortTerm.clear();
        m_longTerm.clear();
    }

    Prediction code(const Picture& picture) {
        Prediction out;
        if (picture.idr) {
            for (size_t index : m_shortTerm) leave(index);
            for (const auto& slot : m_longTerm) leave(slot.second);
            m_shortTerm.clear();
            m_longTerm.clear();
        }
        long ref = -1;
        if (!picture.idr) {
            if (m_config.longTerm && picture.useLongTerm) {
                for (const auto& slot : m_longTerm) {
                    if (slot.first >= 32 || !(picture.useBitmap & (1u << slot.first))) continue;
                    if (valid(slot.second) && static_cast<long>(slot.second) > ref) ref = static_cast<long>(slot.second);
                }
                out.usedAsked = ref >= 0;
            }
            if (ref < 0) ref = newestValid();
        }
        const size_t index = m_next++;
        Entry entry;
        entry.submission = picture.submission;
        entry.frameIdx = picture.frameIdx;
        entry.timestamp = picture.timestamp;
        entry.ref = ref;
        entry.tag = picture.tag;
        if (ref >= 0) {
            const Entry& from = m_coded[static_cast<size_t>(ref)];
            out.intra = false;
            out.refSubmission = from.submission;
            out.refFrameIdx = from.frameIdx;
            out.refTimestamp = from.timestamp;
            out.refSlot = from.slot;
        }
        m_coded[index] = entry;
        if (picture.reference) {
            Entry& e = m_coded[index];
            e.inBuffer = true;
            out.enteredBuffer = true;
            if (m_config.longTerm && picture.markLongTerm) {
                if (picture.markSlot < static_cast<uint32_t>(m_config.longTermFrames)) {
                    auto old = m_longTerm.find(picture.markSlot);
                    if (old != m_longTerm.end()) leave(old->second);
                    m_longTerm[picture.markSlot] = index;
                    e.slot = static_cast<int>(picture.markSlot);
                    out.markedSlot = e.slot;
                } else {
                    out.misuse = "long-term index outside ltrNumFrames";
                    m_shortTerm.push_back(index);
                }
            } else {
                m_shortTerm.push_back(index);
            }
        }
        trim();
        prune();
        return out;
    }

    // Marks every remembered picture of this timestamp, and every picture
    // reconstructed from an invalid one, invalid; the tags of the pictures
    // newly marked are appended to changed.
    void invalidate(uint64_t timestamp, std::vector<size_t>* changed) {
        for (auto& item : m_coded) {
            Entry& e = item.second;
            if (!e.invalid && (e.timestamp == timestamp || (e.ref >= 0 && !valid(static_cast<size_t>(e.ref))))) {
                e.invalid = true;
                if (changed) changed->push_back(e.tag);
            }
        }
    }

    size_t bufferedPictures() const { return m_shortTerm.size() + m_longTerm.size(); }

private:
    struct Entry {
        int submission = -1;
        uint32_t frameIdx = 0;
        uint64_t timestamp = 0;
        long ref = -1;
        bool invalid = false;
        bool inBuffer = false;
        int slot = -1;
        size_t tag = 0;
    };

    // A picture the model no longer remembers counts as valid: it was
    // valid when the last picture derived from it was coded.
    bool valid(size_t index) const {
        auto it = m_coded.find(index);
        return it == m_coded.end() || !it->second.invalid;
    }

    long newestValid() const {
        long best = -1;
        for (size_t index : m_shortTerm)
            if (valid(index) && static_cast<long>(index) > best) best = static_cast<long>(index);
        for (const auto& slot : m_longTerm)
            if (valid(slot.second) && static_cast<long>(slot.second) > best) best = static_cast<long>(slot.second);
        return best;
    }

    void leave(size_t index) {
        auto it = m_coded.find(index);
        if (it != m_coded.end()) it->second.inBuffer = false;
    }

    // The sliding window: the oldest short-term references leave first.
    void trim() {
        while (m_shortTerm.size() + m_longTerm.size() > static_cast<size_t>(m_config.size) && !m_shortTerm.empty()) {
            leave(m_shortTerm.front());
            m_shortTerm.pop_front();
        }
    }

    // Old pictures are forgotten unless they are still in the buffer.
    void prune() {
        for (auto it = m_coded.begin(); it != m_coded.end() && it->first + kKept < m_next;)
            it = it->second.inBuffer ? std::next(it) : m_coded.erase(it);
    }

    Config m_config;
    std::map<size_t, Entry> m_coded;
    std::deque<size_t> m_shortTerm;
    std::map<uint32_t, size_t> m_longTerm;
    size_t m_next = 0;
};

}  // namespace nvsim

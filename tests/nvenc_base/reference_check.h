// The receiver's view of an encoded stream, for the loss tests of both NVIDIA
// encoders: from the NVENC stand-in's reference records (what each picture
// was predicted from, in coding order) and the pictures the host received,
// in order (with how many pictures had been submitted by then), it tells
// which pictures a receiver could decode and which pictures were predicted
// from a picture the receiver did not have: lost, received only after the
// picture itself, itself undecodable, or (for P pictures) not received yet
// when the picture was submitted, so that the host could not have
// acknowledged it.
#pragma once

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nvenc/nvenc_sim_control.h"

namespace nvenctest {

class ReceiverCheck {
public:
    // The host received the record of this picture (its submission number)
    // after `submitted` pictures had been submitted.
    void received(int submission, int submitted) {
        m_received.emplace(submission, submitted);
        m_order.emplace(submission, m_next++);
    }

    // Reads the stand-in's reference records of the session.
    void readRecords() {
        NvencSimControl& sim = NvencSimControl::get();
        m_records.clear();
        for (int i = 0; i < sim.referenceCount(); ++i) {
            HwSimNvencReferenceRecord r{};
            if (sim.referenceRecord(i, &r) == 0) m_records.push_back(r);
        }
        m_decodable.clear();
        for (const HwSimNvencReferenceRecord& r : m_records) {
            const bool have = m_received.count(r.submission) != 0;
            m_decodable[r.submission] = have && (r.intra || decodable(r.refSubmission));
        }
    }

    bool hasReceived(int submission) const { return m_received.count(submission) != 0; }

    bool decodable(int submission) const {
        auto it = m_decodable.find(submission);
        return it != m_decodable.end() && it->second;
    }

    // Every picture from submission `from` on that is not intra must be
    // predicted from a picture the receiver had, and could decode, before
    // that picture was submitted, and from one not invalidated; none of them
    // may be an IDR. Answers the problems, one line each.
    std::string problemsFrom(int from) const {
        std::ostringstream out;
        std::map<int, const HwSimNvencReferenceRecord*> bySubmission;
        for (const HwSimNvencReferenceRecord& r : m_records) bySubmission[r.submission] = &r;
        for (const HwSimNvencReferenceRecord& r : m_records) {
            if (r.submission < from) continue;
            if (r.pictureType == NV_ENC_PIC_TYPE_IDR) out << "picture " << r.submission << " is an IDR\n";
            if (r.intra) continue;
            const int ref = r.refSubmission;
            auto got = m_received.find(ref);
            auto own = m_order.find(r.submission);
            if (got == m_received.end()) {
                out << "picture " << r.submission << " is predicted from picture " << ref
                    << ", which the receiver never got\n";
            } else if (own != m_order.end() && m_order.at(ref) > own->second) {
                out << "picture " << r.submission << " is predicted from picture " << ref
                    << ", which the receiver gets after it\n";
            } else if (r.pictureType != NV_ENC_PIC_TYPE_B && got->second > r.submission) {
                out << "picture " << r.submission << " is predicted from picture " << ref
                    << ", which the receiver did not have when it was submitted\n";
            } else if (!decodable(ref)) {
                out << "picture " << r.submission << " is predicted from picture " << ref
                    << ", which the receiver cannot decode\n";
            }
            auto refRecord = bySubmission.find(ref);
            if (refRecord != bySubmission.end() && refRecord->second->invalid)
                out << "picture " << r.submission << " is predicted from the invalidated picture " << ref << "\n";
        }
        return out.str();
    }

    const std::vector<HwSimNvencReferenceRecord>& records() const { return m_records; }

private:
    std::map<int, int> m_received;
    std::map<int, int> m_order;
    int m_next = 0;
    std::vector<HwSimNvencReferenceRecord> m_records;
    std::map<int, bool> m_decodable;
};

// The timestamps nvEncInvalidateRefFrames was called with (and accepted).
inline std::set<uint64_t> invalidatedTimestamps() {
    NvencSimControl& sim = NvencSimControl::get();
    std::set<uint64_t> out;
    for (int i = 0; i < sim.invalidateCount(); ++i) {
        HwSimNvencInvalidateRecord r{};
        if (sim.invalidateRecord(i, &r) == 0 && r.status == NV_ENC_SUCCESS) out.insert(r.timestamp);
    }
    return out;
}

}  // namespace nvenctest

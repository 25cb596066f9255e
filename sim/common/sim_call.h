// Call records of the stand-ins: the common head of a record, the readers
// their control functions share (call counts, record and text copies) and
// the per-call recording scope of the stand-ins whose record is a plain
// struct appended to a log when the entry point returns.
//
// Threading: nothing here locks; callers hold the owning stand-in's state
// mutex. A RecordedCall lives inside one entry point and is never shared
// between threads.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/sim_support.h"

namespace sim {

// Zeroes a call record and fills its entry name and calling thread.
template <class Record>
void beginRecord(Record& rec, const char* entry) {
    std::memset(&rec, 0, sizeof(rec));
    std::snprintf(rec.entry, sizeof(rec.entry), "%s", entry);
    rec.thread = threadId();
}

// Calls of one entry in a call log; a null entry counts every call.
template <class Record>
int countCalls(const std::vector<Record>& log, const char* entry) {
    if (!entry) return static_cast<int>(log.size());
    int n = 0;
    for (const Record& c : log)
        if (std::strcmp(c.entry, entry) == 0) ++n;
    return n;
}

// Copies list[index] to *out: 0, or -1 when out is null or index out of range.
template <class T>
int copyRecord(const std::vector<T>& list, int index, T* out) {
    if (!out || index < 0 || index >= static_cast<int>(list.size())) return -1;
    *out = list[static_cast<size_t>(index)];
    return 0;
}

// A record list that keeps only its most recent `Capacity` records, so a long
// run through a stand-in stays flat in memory. Indexes are absolute: size() is
// every record added since clear(), and a record stays readable at its index
// while it is among the retained ones (index >= size() - retained()).
template <class T, size_t Capacity = 4096>
class BoundedLog {
public:
    size_t push_back(const T& value) {
        if (m_ring.size() < Capacity) {
            m_ring.push_back(value);
        } else {
            m_ring[m_total % Capacity] = value;
        }
        return m_total++;
    }
    size_t size() const { return m_total; }
    size_t retained() const { return m_ring.size(); }
    bool holds(size_t index) const { return index < m_total && m_total - index <= m_ring.size(); }
    // The record at an absolute index; the caller checks holds(index).
    T& operator[](size_t index) { return m_ring[index % Capacity]; }
    const T& operator[](size_t index) const { return m_ring[index % Capacity]; }
    void clear() {
        m_ring.clear();
        m_total = 0;
    }

private:
    std::vector<T> m_ring;
    size_t m_total = 0;
};

// A bounded call log that also counts the calls of each entry since clear(),
// however many records the ring has dropped.
template <class Record, size_t Capacity = 4096>
class CallLog : public BoundedLog<Record, Capacity> {
public:
    size_t push_back(const Record& rec) {
        ++m_counts[rec.entry];
        return BoundedLog<Record, Capacity>::push_back(rec);
    }
    int count(const char* entry) const {
        auto it = m_counts.find(entry);
        return it == m_counts.end() ? 0 : it->second;
    }
    // Every entry called since clear(), with its count.
    const std::map<std::string, int>& counts() const { return m_counts; }
    void clear() {
        BoundedLog<Record, Capacity>::clear();
        m_counts.clear();
    }

private:
    std::map<std::string, int> m_counts;
};

template <class Record, size_t Capacity>
int countCalls(const CallLog<Record, Capacity>& log, const char* entry) {
    return entry ? log.count(entry) : static_cast<int>(log.size());
}

template <class T, size_t Capacity>
int copyRecord(const BoundedLog<T, Capacity>& list, int index, T* out) {
    if (!out || index < 0 || !list.holds(static_cast<size_t>(index))) return -1;
    *out = list[static_cast<size_t>(index)];
    return 0;
}

// Copies text into out (truncated, NUL-terminated) when size > 0; answers the
// full length of text.
inline int copyText(const std::string& text, char* out, int size) {
    if (out && size > 0) std::snprintf(out, static_cast<size_t>(size), "%s", text.c_str());
    return static_cast<int>(text.size());
}

// The misuse a stand-in has noticed: how many times, and the last text.
struct ViolationLog {
    int count = 0;
    std::string last;
    void add(const std::string& text) {
        ++count;
        last = text;
    }
    void clear() {
        count = 0;
        last.clear();
    }
};

// One recorded call, filled as the entry proceeds and appended on return.
// State must have `failures` (a FailurePlan) and `log` (a vector or CallLog of
// Record);
// Result names the record field that keeps the answered status, and Violation
// keeps a misuse text.
template <class State, class Record, class Status, int Record::*Result,
          void (*Violation)(State&, const std::string&)>
class RecordedCall {
public:
    RecordedCall(State& s, const char* entry) : m_s(s) { beginRecord(m_rec, entry); }
    Record& rec() { return m_rec; }
    // Injected failure for this call, if any.
    bool injected(Status* out) {
        int r = 0;
        if (!m_s.failures.check(m_rec.entry, &r)) return false;
        *out = static_cast<Status>(r);
        return true;
    }
    Status done(Status status) {
        m_rec.*Result = status;
        m_s.log.push_back(m_rec);
        return status;
    }
    // Misuse: keeps the violation text and answers the status.
    Status misuse(Status status, const std::string& text) {
        Violation(m_s, std::string(m_rec.entry) + ": " + text);
        return done(status);
    }

private:
    State& m_s;
    Record m_rec;
};

}  // namespace sim

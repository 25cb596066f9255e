// Record keeping shared by the stand-in runtime's encode and decode sides:
// settings and record lists read and written under the owning control's
// lock, and record lists that stay flat over long runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "mfx/mfx_sim_control.h"

namespace mfxsim {

// Runs `f` under `mu` and answers what it answers.
template <class F>
auto underLock(std::mutex& mu, F&& f) -> decltype(f()) {
    std::lock_guard<std::mutex> g(mu);
    return f();
}

// Sets one setting under `mu`.
template <class T, class V>
void setUnderLock(std::mutex& mu, T& field, V value) {
    std::lock_guard<std::mutex> g(mu);
    field = static_cast<T>(std::move(value));
}

// A copy of a record list (vector or deque) taken under `mu`.
template <class List>
std::vector<typename List::value_type> copyUnderLock(std::mutex& mu, const List& list) {
    std::lock_guard<std::mutex> g(mu);
    return std::vector<typename List::value_type>(list.begin(), list.end());
}

// Appends to a list that keeps its most recent `capacity` entries.
template <class List, class T>
void keepRecent(List& list, T&& record, size_t capacity = kCallLogCapacity) {
    list.push_back(std::forward<T>(record));
    if (list.size() > capacity) list.erase(list.begin());
}

// Appends to a list that keeps its first `capacity` entries.
template <class List, class T>
void keepFirst(List& list, T&& record, size_t capacity) {
    if (list.size() < capacity) list.push_back(std::forward<T>(record));
}

// Folding of a log of the most recent entries: after kFoldAfter records in a
// row alike, further ones only count in the last record's `repeats`. True
// when the record about to be kept was counted so (nothing is to be
// appended); `sameAsLast` tells whether it is alike the last one, `run` is
// the length of the current run.
template <class List, class Same>
bool foldIntoLast(List& list, uint32_t& run, Same sameAsLast) {
    if (list.empty() || !sameAsLast(list.back())) {
        run = 1;
        return false;
    }
    if (++run <= kFoldAfter) return false;
    ++list.back().repeats;
    return true;
}

}  // namespace mfxsim

// nvenc::Ring: the queue type of the encoder session's per-frame bookkeeping
// (free buffers, pictures in flight, timestamps, outputs, reference history).
// A circular buffer with the part of std::deque's interface the session uses.
// Its storage only grows (doubling when full) and is kept when elements are
// removed, so once reserved for the pictures a session can hold, queueing and
// finishing frames allocates nothing.
//
// For trivially copyable element types only. Not thread-safe: the owning
// session serialises every use.
#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

namespace nvenc {

template <class T>
class Ring {
    static_assert(std::is_trivially_copyable<T>::value, "Ring holds trivially copyable records");

public:
    template <class R, class V>
    class Iter {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = typename std::remove_const<V>::type;
        using difference_type = std::ptrdiff_t;
        using pointer = V*;
        using reference = V&;

        Iter() = default;
        Iter(R* ring, size_t index) : m_ring(ring), m_index(index) {}
        V& operator*() const { return (*m_ring)[m_index]; }
        V* operator->() const { return &(*m_ring)[m_index]; }
        Iter& operator++() { ++m_index; return *this; }
        Iter operator++(int) { Iter t = *this; ++m_index; return t; }
        Iter& operator--() { --m_index; return *this; }
        Iter operator--(int) { Iter t = *this; --m_index; return t; }
        Iter operator+(difference_type n) const { return Iter(m_ring, m_index + static_cast<size_t>(n)); }
        bool operator==(const Iter& o) const { return m_index == o.m_index && m_ring == o.m_ring; }
        bool operator!=(const Iter& o) const { return !(*this == o); }
        size_t index() const { return m_index; }

    private:
        R* m_ring = nullptr;
        size_t m_index = 0;
    };
    using iterator = Iter<Ring, T>;
    using const_iterator = Iter<const Ring, const T>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    Ring() = default;
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Makes room for n elements without further allocation (never shrinks).
    void reserve(size_t n) {
        if (n > m_capacity) grow(n);
    }
    size_t capacity() const { return m_capacity; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    void clear() { m_head = m_size = 0; }
    // Exchanges contents and storage with another ring (no allocation).
    void swap(Ring& other) noexcept {
        m_data.swap(other.m_data);
        std::swap(m_capacity, other.m_capacity);
        std::swap(m_head, other.m_head);
        std::swap(m_size, other.m_size);
    }

    T& operator[](size_t i) { return m_data[(m_head + i) % m_capacity]; }
    const T& operator[](size_t i) const { return m_data[(m_head + i) % m_capacity]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[m_size - 1]; }
    const T& back() const { return (*this)[m_size - 1]; }

    void push_back(const T& value) {
        if (m_size == m_capacity) grow(m_capacity ? 2 * m_capacity : kFirstCapacity);
        m_data[(m_head + m_size) % m_capacity] = value;
        ++m_size;
    }
    void pop_front() {
        m_head = (m_head + 1) % m_capacity;
        --m_size;
    }
    void pop_back() { --m_size; }
    // Removes one element, keeping the order of the others; answers the
    // position of the element after it.
    iterator erase(iterator it) {
        for (size_t i = it.index(); i + 1 < m_size; ++i) (*this)[i] = (*this)[i + 1];
        --m_size;
        return iterator(this, it.index());
    }

    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, m_size); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, m_size); }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

private:
    static constexpr size_t kFirstCapacity = 16;

    void grow(size_t capacity) {
        std::unique_ptr<T[]> data(new T[capacity]);
        for (size_t i = 0; i < m_size; ++i) data[i] = (*this)[i];
        m_data = std::move(data);
        m_capacity = capacity;
        m_head = 0;
    }

    std::unique_ptr<T[]> m_data;
    size_t m_capacity = 0;
    size_t m_head = 0;
    size_t m_size = 0;
};

}  // namespace nvenc

// The heap of the frame allocators. Frames, buffers, id arrays and the
// allocator objects themselves come from the library's global heap
// (platform::allocate), which never throws: a failure is a null result, which
// the allocators turn into MFX_ERR_MEMORY_ALLOC. Tests make it fail through
// platform::testing::setAllocationHook.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/platform.h"

namespace mfxheap {

// Builds a T on the heap; null when no memory could be had. T's constructor
// must not throw.
template <class T, class... Args>
T* create(Args&&... args) noexcept {
    static_assert(std::is_nothrow_constructible<T, Args...>::value, "heap objects are built without exceptions");
    void* block = platform::allocate(sizeof(T));
    if (!block) return nullptr;
    return new (block) T(std::forward<Args>(args)...);
}

// Destroys an object made by create, through a pointer to it or to one of its
// bases (a polymorphic base with a virtual destructor).
template <class T>
void destroy(T* object) noexcept {
    if (!object) return;
    void* block;
    if constexpr (std::is_polymorphic<T>::value) {
        block = dynamic_cast<void*>(object);
    } else {
        block = object;
    }
    object->~T();
    platform::deallocate(block);
}

struct Deleter {
    template <class T>
    void operator()(T* object) const noexcept { destroy(object); }
};

// Owning pointer to an object made by create.
template <class T>
using Ptr = std::unique_ptr<T, Deleter>;

}  // namespace mfxheap

// Owner of a half-built encoder or decoder: releases it through its
// release() unless ownership is handed on. A creation function holds its new
// object in one of these until creation has succeeded, so an init that fails
// or throws never leaks the object.
#pragma once

#include <memory>

struct HwReleaseDeleter {
    template <class T>
    void operator()(T* object) const {
        if (object) object->release();
    }
};

template <class T>
using HwOwner = std::unique_ptr<T, HwReleaseDeleter>;

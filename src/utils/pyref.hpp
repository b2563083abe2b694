// Owned references to Python objects.
#pragma once

#include <Python.h>

#include <utility>

#include "utils/exiting.hpp"

namespace tavi {

// A strong reference that is released when it goes out of scope, so that
// every early return gives back what it holds. Only touch it with the
// interpreter lock held.
class PyRef {
public:
    PyRef() noexcept = default;
    PyRef(const PyRef &other) noexcept : ptr_(Py_XNewRef(other.ptr_)) {}
    PyRef(PyRef &&other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    PyRef &operator=(PyRef other) noexcept
    {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~PyRef()
    {
        if (ptr_ != nullptr)
            release_held(ptr_);
    }

    // Takes over a new reference (null when the call that made it failed).
    static PyRef steal(PyObject *object) noexcept
    {
        PyRef ref;
        ref.ptr_ = object;
        return ref;
    }
    // Adds a reference to a borrowed one.
    static PyRef borrow(PyObject *object) noexcept { return steal(Py_XNewRef(object)); }

    PyObject *get() const noexcept { return ptr_; }
    PyObject *release() noexcept { return std::exchange(ptr_, nullptr); }
    void reset() noexcept { Py_CLEAR(ptr_); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

private:
    PyObject *ptr_ = nullptr;
};

}  // namespace tavi

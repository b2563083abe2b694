// What a frame holds, read where the interpreter keeps it rather than
// through the accessors that make new objects or references for it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>

#include "utils/pyref.hpp"

namespace tavi {

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#define TAVI_KNOWS_FRAME_LAYOUT 1
// Where a frame object keeps the pointer to its frame's data, and where that
// data keeps the code, on 3.12 and 3.13 with the interpreter lock (objects
// are larger without it). frame_internals.cpp checks both against the
// interpreter's own header at build time.
inline constexpr std::size_t frame_data_offset = 3 * sizeof(void *);
inline constexpr std::size_t code_offset_in_data = 0;
#endif

// The code a real frame runs, borrowed: the frame holds it. What
// PyFrame_GetCode returns, without the reference and the call.
inline PyObject *running_code(PyFrameObject *frame) noexcept
{
#ifdef TAVI_KNOWS_FRAME_LAYOUT
    const char *data = *reinterpret_cast<char *const *>(reinterpret_cast<const char *>(frame) + frame_data_offset);
    return *reinterpret_cast<PyObject *const *>(data + code_offset_in_data);
#else
    PyCodeObject *code = PyFrame_GetCode(frame);
    Py_DECREF(code);
    return reinterpret_cast<PyObject *>(code);
#endif
}

// On 3.13 the locals of a function's frame (a CO_OPTIMIZED code) copied into
// a new dict from the frame's fast locals: the pairs that the frame's
// f_locals proxy gives through items(), in that order, without making the
// proxy and its list of pairs. nullopt, with no error set, when the frame
// cannot be read that way (another interpreter, a frame-like object, names
// added through f_locals): the caller reads f_locals instead. An empty PyRef
// with an error set when the copy failed. A local named `left_out` (an
// exact str), if given, is not copied.
std::optional<PyRef> copy_fast_locals(PyObject *frame, PyObject *code, PyObject *left_out = nullptr);

}  // namespace tavi

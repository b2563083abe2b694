// A function's locals read straight from its frame, without the mapping
// that the interpreter would make for them.
#pragma once

#include <Python.h>

#include <optional>

#include "utils/pyref.hpp"

namespace tavi {

// On 3.13 the locals of a function's frame (a CO_OPTIMIZED code) copied into
// a new dict from the frame's fast locals: the pairs that the frame's
// f_locals proxy gives through items(), in that order, without making the
// proxy and its list of pairs. nullopt, with no error set, when the frame
// cannot be read that way (another interpreter, a frame-like object, names
// added through f_locals): the caller reads f_locals instead. An empty PyRef
// with an error set when the copy failed.
std::optional<PyRef> copy_fast_locals(PyObject *frame, PyObject *code);

}  // namespace tavi

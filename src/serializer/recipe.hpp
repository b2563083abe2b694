// A declared form's recipe, followed without running Python code: the plain
// value its to_plain would return, built from what the value already holds.
#pragma once

#include <Python.h>

#include "serializer/forms.hpp"
#include "utils/pyref.hpp"

namespace tavi::serializer {

// The plain dict that `form`'s recipe builds for `value`. Null without an
// exception when a read finds what the recipe does not expect (to_plain is
// then called instead), with one when a C API call failed.
PyRef follow_recipe(PyObject *value, const Form &form);

}  // namespace tavi::serializer

// The viewer's index of a trace, built natively (see index_builder.cpp).
#pragma once

#include <Python.h>

namespace tavi {

// Adds the private type _IndexBuilder to the module.
bool add_index_builder(PyObject *module);

}  // namespace tavi

// What the host's storage needs to summarize a trace document without
// decoding its records in Python (see digest.cpp).
#pragma once

#include <Python.h>

namespace tavi {

// Adds the private function _document_digest to the module.
bool add_digest_function(PyObject *module);

}  // namespace tavi

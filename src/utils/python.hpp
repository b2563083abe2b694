// Small conveniences over the C API, returning owned references.
#pragma once

#include <Python.h>

#include "utils/pyref.hpp"

namespace tavi {

inline PyRef get_attr(PyObject *object, PyObject *name) { return PyRef::steal(PyObject_GetAttr(object, name)); }
inline PyRef get_attr(PyObject *object, const char *name) { return PyRef::steal(PyObject_GetAttrString(object, name)); }
inline PyRef get_item(PyObject *object, PyObject *key) { return PyRef::steal(PyObject_GetItem(object, key)); }

// Imports a module by its full name through the interpreter's import
// machinery (answered from sys.modules once it is loaded).
inline PyRef import_module(const char *name) { return PyRef::steal(PyImport_ImportModule(name)); }

}  // namespace tavi

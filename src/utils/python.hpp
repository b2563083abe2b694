// Small conveniences over the C API, returning owned references.
#pragma once

#include <Python.h>

#include "utils/pyref.hpp"

namespace tavi {

inline PyRef get_attr(PyObject *object, PyObject *name) { return PyRef::steal(PyObject_GetAttr(object, name)); }
inline PyRef get_attr(PyObject *object, const char *name) { return PyRef::steal(PyObject_GetAttrString(object, name)); }
inline PyRef get_item(PyObject *object, PyObject *key) { return PyRef::steal(PyObject_GetItem(object, key)); }

// Imports a module by its full name: straight from sys.modules once it is
// loaded there, else through the interpreter's import machinery.
inline PyRef import_module(PyObject *name)
{
    PyRef module = PyRef::steal(PyImport_GetModule(name));
    // None in sys.modules blocks the import: the import machinery says so.
    if ((module && module.get() != Py_None) || PyErr_Occurred())
        return module;
    return PyRef::steal(PyImport_Import(name));
}

inline PyRef import_module(const char *name)
{
    PyRef name_object = PyRef::steal(PyUnicode_FromString(name));
    if (!name_object)
        return {};
    return import_module(name_object.get());
}

}  // namespace tavi

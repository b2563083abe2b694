// Small conveniences over the C API, returning owned references.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <optional>
#include <string_view>

#include "utils/errors.hpp"
#include "utils/interned.hpp"
#include "utils/pyref.hpp"

namespace tavi {

inline PyRef get_attr(PyObject *object, PyObject *name) { return PyRef::steal(PyObject_GetAttr(object, name)); }
inline PyRef get_attr(PyObject *object, const char *name) { return PyRef::steal(PyObject_GetAttrString(object, name)); }
inline PyRef get_item(PyObject *object, PyObject *key) { return PyRef::steal(PyObject_GetItem(object, key)); }

// Frame attributes: through the interpreter's accessors for real frames
// (the same values as the attributes, without an attribute lookup or the
// audit event of f_code), through a generic read for frame-like objects.
inline PyFrameObject *as_real_frame(PyObject *frame)
{
    return PyFrame_Check(frame) ? reinterpret_cast<PyFrameObject *>(frame) : nullptr;
}

inline PyRef frame_code(PyObject *frame)
{
    if (PyFrameObject *real = as_real_frame(frame))
        return PyRef::steal(reinterpret_cast<PyObject *>(PyFrame_GetCode(real)));
    return get_attr(frame, names.f_code);
}

inline PyRef frame_back(PyObject *frame)
{
    if (PyFrameObject *real = as_real_frame(frame)) {
        PyObject *back = reinterpret_cast<PyObject *>(PyFrame_GetBack(real));
        return back != nullptr ? PyRef::steal(back) : PyRef::borrow(Py_None);
    }
    return get_attr(frame, names.f_back);
}

inline PyRef frame_lineno(PyObject *frame)
{
    if (PyFrameObject *real = as_real_frame(frame)) {
        int line = PyFrame_GetLineNumber(real);
        return line < 0 ? PyRef::borrow(Py_None) : PyRef::steal(PyLong_FromLong(line));
    }
    return get_attr(frame, names.f_lineno);
}

inline PyRef frame_globals(PyObject *frame)
{
    if (PyFrameObject *real = as_real_frame(frame))
        return PyRef::steal(PyFrame_GetGlobals(real));
    return get_attr(frame, names.f_globals);
}

inline PyRef frame_locals(PyObject *frame)
{
    if (PyFrameObject *real = as_real_frame(frame))
        return PyRef::steal(PyFrame_GetLocals(real));
    return get_attr(frame, names.f_locals);
}

// The referent of a weak reference, or null when it is dead. On 3.12 a dead
// reference reads as None, which no weak reference can refer to.
inline PyRef referent_of(PyObject *reference)
{
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *referent = nullptr;
    if (PyWeakref_GetRef(reference, &referent) < 0)
        PyErr_Clear();  // not a weak reference: callers check before
    return PyRef::steal(referent);
#else
    PyObject *referent = PyWeakref_GetObject(reference);  // borrowed
    if (referent == nullptr)
        PyErr_Clear();
    return referent == Py_None ? PyRef() : PyRef::borrow(referent);
#endif
}

// A str attribute of a code object (co_filename, co_name) as UTF-8, lone
// surrogates replaced. A view stays valid while the code object lives: the
// code holds the str.
inline std::optional<Utf8Text> code_text(PyObject *code, PyObject *attribute)
{
    // Read from the code object itself, the common case: the attributes are
    // plain members of its struct.
    if (PyCode_Check(code)) {
        auto *real = reinterpret_cast<PyCodeObject *>(code);
        if (attribute == names.co_name)
            return to_utf8_text(real->co_name);
        if (attribute == names.co_filename)
            return to_utf8_text(real->co_filename);
    }
    PyRef value = get_attr(code, attribute);
    if (!value)
        return std::nullopt;
    return to_utf8_text(value.get());
}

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

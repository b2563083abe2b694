// A frame's data is laid out by the interpreter's internal frame header,
// which only code built as part of the core may include. This file alone
// includes it, on the versions it is written for (3.12 and 3.13, with the
// interpreter lock); the greenlet and debugger extensions read frames the
// same way.
#include <patchlevel.h>
#include <pyconfig.h>
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_frame.h>
#endif

#include "utils/frame_internals.hpp"

#include <cstddef>

#ifdef TAVI_KNOWS_FRAME_LAYOUT
static_assert(offsetof(PyFrameObject, f_frame) == tavi::frame_data_offset);
#if PY_VERSION_HEX >= 0x030D0000
static_assert(offsetof(_PyInterpreterFrame, f_executable) == tavi::code_offset_in_data);
#define TAVI_READS_FAST_LOCALS 1
#else
static_assert(offsetof(_PyInterpreterFrame, f_code) == tavi::code_offset_in_data);
#endif
#endif

namespace tavi {

#ifdef TAVI_READS_FAST_LOCALS

namespace {

// The value the proxy shows for fast local `index`, borrowed, or null when
// it shows none: a cell or free variable is shown by its cell's content.
PyObject *shown_value(const _PyInterpreterFrame *frame, _PyLocals_Kind kind, Py_ssize_t index)
{
    PyObject *value = frame->localsplus[index];
    if (value != nullptr && (kind == CO_FAST_FREE || (kind & CO_FAST_CELL)) && PyCell_Check(value))
        value = PyCell_GET(value);
    return value;
}

// Whether `name`, an exact str, is `left_out`. Names in code objects are
// interned, so the first test nearly always settles it.
bool is_left_out(PyObject *name, PyObject *left_out)
{
    return name == left_out || (left_out != nullptr && PyUnicode_GET_LENGTH(name) == PyUnicode_GET_LENGTH(left_out) &&
                                PyUnicode_Compare(name, left_out) == 0);
}

}  // namespace

std::optional<PyRef> copy_fast_locals(PyObject *frame, PyObject *code, PyObject *left_out)
{
    if (!PyFrame_Check(frame) || !PyCode_Check(code))
        return std::nullopt;
    auto *object = reinterpret_cast<PyFrameObject *>(frame);
    auto *real_code = reinterpret_cast<PyCodeObject *>(code);
    // The frame's data, as the frame object points to it, is that of this
    // code and this frame object.
    const _PyInterpreterFrame *running = object->f_frame;
    if (!(real_code->co_flags & CO_OPTIMIZED) || running == nullptr || running->frame_obj != object ||
        running->f_executable != code)
        return std::nullopt;
    // Names added through f_locals: the proxy's own walk of them, which
    // holds the pairs while it runs their keys' comparisons, is the safe one.
    PyObject *extra = object->f_extra_locals;
    if (extra != nullptr && (!PyDict_Check(extra) || PyDict_GET_SIZE(extra) != 0))
        return std::nullopt;
    PyObject *names = real_code->co_localsplusnames;
    PyObject *kinds = real_code->co_localspluskinds;
    Py_ssize_t count = real_code->co_nlocalsplus;
    if (!PyTuple_CheckExact(names) || PyTuple_GET_SIZE(names) != count || !PyBytes_CheckExact(kinds) ||
        PyBytes_GET_SIZE(kinds) != count)
        return std::nullopt;

    PyRef copy = PyRef::steal(PyDict_New());
    if (!copy)
        return PyRef();
    // The names are exact str, so inserting them runs no code that could
    // change the frame under the loop.
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *value = shown_value(running, _PyLocals_GetKind(kinds, static_cast<int>(i)), i);
        PyObject *name = PyTuple_GET_ITEM(names, i);
        if (value == nullptr)
            continue;
        if (!PyUnicode_CheckExact(name))
            return std::nullopt;
        if (is_left_out(name, left_out))
            continue;
        if (PyDict_SetItem(copy.get(), name, value) < 0)
            return PyRef();
    }
    return copy;
}

#else

std::optional<PyRef> copy_fast_locals(PyObject *, PyObject *, PyObject *) { return std::nullopt; }

#endif

}  // namespace tavi

// _tavi_testing: thin wrappers that let the Python tests call internal native
// functions directly. Never installed.
//
// A wrapper that returns a value while an exception is still set is turned
// into a SystemError by the interpreter, so the tests also catch functions
// that report success but leave an exception behind.
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "utils/encode.hpp"
#include "utils/errors.hpp"
#include "utils/frame_internals.hpp"
#include "utils/frame_path.hpp"
#include "utils/interned.hpp"
#include "utils/python.hpp"
#include "utils/qualname.hpp"
#include "utils/thread.hpp"

namespace {

using namespace tavi;

// Strict decoding, so that text that is not valid UTF-8 fails the test.
PyObject *to_str(std::string_view text)
{
    // The length is passed explicitly, so a zero byte inside the text is kept instead of ending
    // it. The result is a new reference, or null with UnicodeDecodeError set, and callers can pass
    // either straight on.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

// An absent answer is None.
PyObject *str_or_none(const std::optional<std::string> &text) { return text ? to_str(*text) : Py_NewRef(Py_None); }

// An absent answer is a failure whose exception is already set.
PyObject *str_or_error(const std::optional<std::string> &text) { return text ? to_str(*text) : nullptr; }

// The file name is the file system's: decoded back as Python decodes names.
// An absent line is None.
PyObject *py_filename_with_lineno(PyObject *, PyObject *frame)
{
    // The return type is spelled out because the body returns both nullptr and a PyObject *, from
    // which a lambda cannot deduce one type.
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        std::optional<FileAndLine> location = filename_with_lineno(frame);
        if (!location)
            return nullptr;
        PyObject *name = PyUnicode_DecodeFSDefaultAndSize(location->filename.data(),
                                                          static_cast<Py_ssize_t>(location->filename.size()));
        PyObject *line = location->lineno ? PyLong_FromUnsignedLongLong(*location->lineno) : Py_NewRef(Py_None);
        // "N" hands both references to the tuple, so nothing is released here. If either object is
        // null, the result is null and the exception already set stays.
        return Py_BuildValue("(NN)", name, line);
    });
}

PyObject *py_frame_path(PyObject *, PyObject *frame)
{
    return guard_entry<PyObject *>(nullptr, [&] { return str_or_error(frame_path(frame)); });
}

PyObject *py_display_path(PyObject *, PyObject *args)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        PyObject *file_arg = nullptr;
        PyObject *cwd_arg = nullptr;
        // "O" gives borrowed references: the args tuple keeps both objects alive during the call,
        // and they must not be released here.
        if (!PyArg_ParseTuple(args, "OO:display_path", &file_arg, &cwd_arg))
            return nullptr;
        // Each conversion is checked before the next one starts, so no further Python call runs
        // with an exception pending.
        std::optional<std::string_view> file = to_text_view(file_arg);
        if (!file)
            return nullptr;
        std::optional<std::string_view> cwd = to_text_view(cwd_arg);
        if (!cwd)
            return nullptr;
        return to_str(display_path(*file, *cwd));
    });
}

// The cache of a frame's code, as the profiler hands it on.
CodeCache *code_cache_of(PyObject *frame)
{
    if (!PyFrame_Check(frame))
        return nullptr;
    PyCodeObject *code = PyFrame_GetCode(reinterpret_cast<PyFrameObject *>(frame));
    CodeCache *cache = code_cache(reinterpret_cast<PyObject *>(code));
    Py_DECREF(code);
    return cache;
}

PyObject *py_get_qualname(PyObject *, PyObject *frame)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        std::optional<std::string> qualname;
        if (!get_qualname(frame, qualname, code_cache_of(frame)))
            return nullptr;
        return str_or_none(qualname);
    });
}

PyObject *py_qualname_inner(PyObject *, PyObject *args)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        PyObject *frame = nullptr;
        PyObject *name = nullptr;
        if (!PyArg_ParseTuple(args, "OO:qualname_inner", &frame, &name))
            return nullptr;
        std::optional<std::string> qualname;
        // The name comes from the test and not from the frame, so the search can be tried with a
        // name that differs from the frame's own.
        if (!_get_qualname_inner(frame, name, qualname))
            return nullptr;
        return str_or_none(qualname);
    });
}

PyObject *py_text_of(PyObject *, PyObject *value)
{
    // There is no failure result to test: whatever text_of returns is decoded, and an exception it
    // left set would accompany a valid string.
    return guard_entry<PyObject *>(nullptr, [&] { return to_str(text_of(value)); });
}

PyObject *py_dump_json(PyObject *, PyObject *value)
{
    // A successful dump can still fail here, since its bytes must also pass the strict decoding in
    // to_str.
    return guard_entry<PyObject *>(nullptr, [&] { return str_or_error(dump_json(value)); });
}

PyObject *py_dump_msgpack(PyObject *, PyObject *value)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        std::optional<std::string> bytes = dump_msgpack(value);
        if (!bytes)
            return nullptr;
        // MessagePack is binary, so it is never decoded: an empty map is the single byte 0x80,
        // which is not valid UTF-8, and the integer 0 is a zero byte, which the explicit size
        // preserves.
        return PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size()));
    });
}

PyObject *py_current_thread(PyObject *, PyObject *)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        std::optional<ThreadIdentity> thread = current_thread();
        if (!thread)
            return nullptr;
        // "K" reads an unsigned long long from the variable arguments, so the cast must stay
        // whatever the type of native_id. "N" takes over the new string, and a null one makes the
        // whole result null.
        return Py_BuildValue("(NK)", to_str(thread->name), static_cast<unsigned long long>(thread->native_id));
    });
}

// The frame's fast locals as a dict, or None where they are not read directly.
PyObject *py_copy_fast_locals(PyObject *, PyObject *frame)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        PyRef code = frame_code(frame);
        if (!code)
            return nullptr;
        std::optional<PyRef> copy = copy_fast_locals(frame, code.get());
        return copy ? copy->release() : Py_NewRef(Py_None);
    });
}

PyMethodDef methods[] = {
    {"filename_with_lineno", py_filename_with_lineno, METH_O, "(co_filename, f_lineno) of a frame."},
    {"frame_path", py_frame_path, METH_O, "The location text of a frame."},
    {"display_path", py_display_path, METH_VARARGS, "display_path(canonical_file, canonical_cwd)"},
    {"get_qualname", py_get_qualname, METH_O, "The qualified name of a frame's function, or None."},
    {"qualname_inner", py_qualname_inner, METH_VARARGS, "qualname_inner(frame, co_name): the fallback search."},
    {"text_of", py_text_of, METH_O, "The text of a value through str()."},
    {"dump_json", py_dump_json, METH_O, "tavi.serialize.dump_json(value) as text."},
    {"dump_msgpack", py_dump_msgpack, METH_O, "tavi.serialize.dump_msgpack(value) as bytes."},
    {"copy_fast_locals", py_copy_fast_locals, METH_O, "A frame's fast locals as a dict, or None."},
    {"current_thread", py_current_thread, METH_NOARGS, "(name, native_id) of the current thread."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the module keeps its state in globals and does not support
// sub-interpreters. The module keeps pointing at this definition and its method table, so both
// need static storage.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tavi_testing",
    "Internal native functions, exposed for tests.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__tavi_testing()
{
    if (!tavi::init_interned_names() || !tavi::init_internal_error_type() || !tavi::init_code_cache() ||
        !tavi::init_location_cache())
        return nullptr;
    return PyModule_Create(&module_def);
}

#include "utils/errors.hpp"

#include <exception>
#include <new>

namespace tavi {

namespace {
PyObject *internal_error = nullptr;
}

PyObject *internal_error_type() { return internal_error; }

bool init_internal_error_type()
{
    if (internal_error != nullptr)
        return true;
    internal_error = PyErr_NewExceptionWithDoc(
        "tavi._tavi.InternalError",
        "A broken internal invariant of the native profiler.",
        PyExc_BaseException, nullptr);
    return internal_error != nullptr;
}

void set_internal_error(std::string_view message)
{
    PyObject *type = internal_error != nullptr ? internal_error : PyExc_SystemError;
    PyObject *text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr)
        return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

void set_conversion_error(PyObject *value, const char *kind)
{
    PyObject *type_name = PyType_GetName(Py_TYPE(value));
    if (type_name == nullptr)
        return;
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", type_name, kind);
    Py_DECREF(type_name);
}

std::optional<std::string_view> to_text_view(PyObject *value)
{
    if (!PyUnicode_Check(value)) {
        set_conversion_error(value, "str");
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr)
        return std::nullopt;
    return std::string_view(data, static_cast<std::size_t>(size));
}

std::optional<std::string> to_text(PyObject *value)
{
    std::optional<std::string_view> view = to_text_view(value);
    if (!view)
        return std::nullopt;
    return std::string(*view);
}

std::optional<unsigned long long> to_unsigned(PyObject *value)
{
    PyObject *index = PyNumber_Index(value);
    if (index == nullptr)
        return std::nullopt;
    unsigned long long result = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        return std::nullopt;
    return result;
}

std::optional<bool> to_bool(PyObject *value)
{
    if (!PyBool_Check(value)) {
        set_conversion_error(value, "bool");
        return std::nullopt;
    }
    return value == Py_True;
}

std::optional<std::vector<PyRef>> to_list(PyObject *value)
{
    if (PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be converted to a list");
        return std::nullopt;
    }
    if (!PySequence_Check(value)) {
        set_conversion_error(value, "Sequence");
        return std::nullopt;
    }
    std::vector<PyRef> items;
    Py_ssize_t length = PySequence_Size(value);
    if (length < 0)
        PyErr_Clear();
    else
        items.reserve(static_cast<std::size_t>(length));
    PyRef iterator = PyRef::steal(PyObject_GetIter(value));
    if (!iterator)
        return std::nullopt;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get())))
        items.push_back(std::move(item));
    if (PyErr_Occurred())
        return std::nullopt;
    return items;
}

std::optional<std::vector<std::string>> to_text_list(PyObject *value)
{
    auto items = to_list(value);
    if (!items)
        return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(items->size());
    for (const PyRef &item : *items) {
        auto text = to_text(item.get());
        if (!text)
            return std::nullopt;
        texts.push_back(std::move(*text));
    }
    return texts;
}

void set_error_from_current_exception() noexcept
{
    try {
        throw;
    }
    catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    }
    catch (const std::exception &error) {
        set_internal_error(error.what());
    }
    catch (...) {
        set_internal_error("unknown C++ exception");
    }
}

}  // namespace tavi

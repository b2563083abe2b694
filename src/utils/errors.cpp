/*
 * Moves values and failures between Python and C++. The text converters build on to_text_view and
 * to_utf8_text, and the list ones run to_list first and then convert item by item, stopping at the
 * first failure. Two pieces of state last between calls: the internal error type, which
 * init_internal_error_type creates once, and a per-thread slot for one exception of the traced
 * program. drop_exception fills that slot through is_programs_exception and set_aside, and
 * take_set_aside empties it. The code works on Python objects and the pending exception, so
 * callers need the interpreter lock.
 */
#include "utils/errors.hpp"

#include <exception>
#include <new>
#include <utility>

#include "utils/python.hpp"

namespace tavi {

namespace {

// Null until init_internal_error_type succeeds; internal_error_type hands it out without adding a
// reference.
PyObject *internal_error = nullptr;

// Does not check for surrogates, so the caller must replace them first. U+FFFD, for example, takes
// the three-byte branch and becomes EF BF BD.
void append_utf8(std::string &out, Py_UCS4 code_point)
{
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    }
    else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
    else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
    else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// The UTF-8 form of a str that holds lone surrogates, one U+FFFD for each.
std::string utf8_replacing_surrogates(PyObject *text)
{
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    std::string out;
    // The length counts code points, so this is only a lower bound: the string grows when some
    // need more than one byte.
    out.reserve(static_cast<std::size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 code_point = PyUnicode_READ(kind, data, i);
        append_utf8(out, Py_UNICODE_IS_SURROGATE(code_point) ? 0xFFFD : code_point);
    }
    return out;
}

// Each item of a sequence converted to text by `convert`.
template <class Convert>
std::optional<std::vector<std::string>> texts_of(PyObject *value, Convert convert)
{
    auto items = to_list(value);
    if (!items)
        return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(items->size());
    for (const PyRef &item : *items) {
        auto text = convert(item.get());
        // The exception set by the failed conversion stays pending, and the texts gathered so far
        // are discarded.
        if (!text)
            return std::nullopt;
        texts.push_back(std::move(*text));
    }
    return texts;
}

}  // namespace

PyObject *internal_error_type() { return internal_error; }

bool init_internal_error_type()
{
    // A repeated call keeps the existing type, so exceptions already raised with it still match.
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
    // Before the type exists, SystemError stands in; unlike the internal error, it is caught by
    // `except Exception`.
    PyObject *type = internal_error != nullptr ? internal_error : PyExc_SystemError;
    // With "replace", a message that is not valid UTF-8 still gets reported. If the str cannot be
    // created, the exception from that failure is left pending instead.
    PyObject *text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr)
        return;
    PyErr_SetObject(type, text);
    // PyErr_SetObject takes its own reference, so ours must still be released.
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
    // The bytes belong to the str, so nothing is freed here. The size is passed along because the
    // text may contain NUL characters.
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

std::optional<Utf8Text> to_utf8_text(PyObject *value)
{
    if (!PyUnicode_Check(value)) {
        set_conversion_error(value, "str");
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    if (const char *data = PyUnicode_AsUTF8AndSize(value, &size))
        return Utf8Text(std::string_view(data, static_cast<std::size_t>(size)));
    // Only lone surrogates keep a str from having a UTF-8 form.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
        return std::nullopt;
    // The encoding error must go, or a successful result would be returned with an exception
    // pending.
    PyErr_Clear();
    return Utf8Text(utf8_replacing_surrogates(value));
}

std::optional<std::string> to_text_replacing(PyObject *value)
{
    std::optional<Utf8Text> text = to_utf8_text(value);
    if (!text)
        return std::nullopt;
    return std::string(text->view());
}

std::optional<unsigned long long> to_unsigned(PyObject *value)
{
    // Gives a new reference even when the value is already an int. A float such as 1.0 has no
    // __index__ and fails with TypeError.
    PyObject *index = PyNumber_Index(value);
    if (index == nullptr)
        return std::nullopt;
    unsigned long long result = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // The largest value, 2^64 - 1, equals the error marker, so only a pending exception tells
    // failure from a valid result.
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
    // A str is itself a sequence: without this check "abc" would become the three items "a", "b"
    // and "c".
    if (PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be converted to a list");
        return std::nullopt;
    }
    if (!PySequence_Check(value)) {
        set_conversion_error(value, "Sequence");
        return std::nullopt;
    }
    std::vector<PyRef> items;
    // A failing length is not an error here: its exception is cleared and the items are still
    // read, just without reserved space.
    Py_ssize_t length = PySequence_Size(value);
    if (length < 0)
        PyErr_Clear();
    else
        items.reserve(static_cast<std::size_t>(length));
    PyRef iterator = PyRef::steal(PyObject_GetIter(value));
    if (!iterator)
        return std::nullopt;
    // PyIter_Next returns null both at the end and on failure, hence the check for a pending
    // exception after the loop.
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get())))
        items.push_back(std::move(item));
    if (PyErr_Occurred())
        return std::nullopt;
    return items;
}

std::optional<std::vector<std::string>> to_text_list(PyObject *value)
{
    return texts_of(value, to_text);
}

std::optional<std::vector<std::string>> to_text_list_replacing(PyObject *value)
{
    return texts_of(value, to_text_replacing);
}

namespace {
// Owns one reference while it is not null.
thread_local PyObject *set_aside_exception = nullptr;

// Asks tavi.failures, which reads the installed handlers; not knowing means
// the exception is tavi's.
bool raised_by_signal_handler(PyObject *exception)
{
    // Taken out so that the import and the call below start with no exception pending.
    PyObject *raised = PyErr_GetRaisedException();  // none, in practice
    PyRef failures = import_module("tavi.failures");
    PyRef answer = failures ? PyRef::steal(PyObject_CallMethod(failures.get(), "raised_by_signal_handler", "O",
                                                               exception))
                            : PyRef();
    // A failed import, a failed call and a truth test that returns -1 all count as false.
    bool handlers = answer && PyObject_IsTrue(answer.get()) == 1;
    // Also discards any exception the lookup left behind, since it replaces the pending one, even
    // with none.
    PyErr_SetRaisedException(raised);
    return handlers;
}
}  // namespace

bool is_programs_exception(PyObject *exception)
{
    // A KeyboardInterrupt is accepted here and the internal error refused, both without calling
    // into Python. A ValueError goes on to the question about signal handlers.
    if (!PyErr_GivenExceptionMatches(exception, PyExc_Exception))
        return !PyErr_GivenExceptionMatches(exception, internal_error);
    return raised_by_signal_handler(exception);
}

// Takes over the caller's reference in either case, so the caller must not release it afterwards.
void set_aside(PyObject *exception)
{
    if (set_aside_exception == nullptr)
        set_aside_exception = exception;
    else
        Py_XDECREF(exception);  // the first one stands for the rest
}

void drop_exception()
{
    // Fetching the exception also clears it and gives us its reference, which goes to set_aside or
    // is released.
    PyObject *raised = PyErr_GetRaisedException();
    if (raised != nullptr && is_programs_exception(raised))
        set_aside(raised);
    else
        Py_XDECREF(raised);
}

// Emptying the slot keeps the same exception from being taken twice and lets a later one be set
// aside.
PyObject *take_set_aside() { return std::exchange(set_aside_exception, nullptr); }

void set_error_from_current_exception() noexcept
{
    try {
        // Rethrows the exception in flight to sort it by type. It must run inside a catch handler,
        // as in guard_entry: with no exception being handled, this would terminate the process.
        throw;
    }
    catch (const std::bad_alloc &) {
        // bad_alloc derives from std::exception, so it has to be caught first to become a
        // MemoryError rather than an internal error.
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

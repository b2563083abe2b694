#include "utils/encode.hpp"

#include <algorithm>
#include <utility>

#include "serializer/native_serializers.hpp"
#include "utils/errors.hpp"
#include "utils/interned.hpp"
#include "utils/json.hpp"
#include "utils/msgpack_check.hpp"
#include "utils/python.hpp"
#include "utils/watched.hpp"

namespace tavi {

namespace {

// A length reported by the result only sizes the first allocation, so a
// sequence that claims to be huge cannot make us reserve more than this.
constexpr Py_ssize_t max_reserved_bytes = 1 << 20;

// The last answer of a lookup of tavi.serialize.<function>: it holds while
// sys.modules and the module's dict are unchanged (both watched) and the
// module is still a plain module, whose attributes are its dict's items.
// The references are kept for the life of the process.
struct KnownSerializer {
    PyObject *module = nullptr;
    PyObject *function = nullptr;
    std::uint64_t epoch = 0;
    std::optional<serializer::Format> native;  // the function's, if it is a native serializer
    // The limits of a native function's own module, read in the same epoch.
    std::optional<serializer::Limits> limits;

    bool holds() const noexcept
    {
        return function != nullptr && epoch == watch_epoch() && Py_IS_TYPE(module, &PyModule_Type);
    }
};

KnownSerializer known_msgpack, known_json;

KnownSerializer &known_serializer(PyObject *function_name)
{
    return function_name == names.dump_msgpack ? known_msgpack : known_json;
}

// Keeps the function found, if it is the item of the module's dict: not,
// say, an answer of the module's __getattr__, which may change at any time.
void remember(KnownSerializer &known, PyObject *module, PyObject *function_name, PyObject *function,
              std::uint64_t epoch)
{
    if (!PyModule_CheckExact(module))
        return;
    PyObject *globals = PyModule_GetDict(module);  // borrowed
    if (PyDict_GetItemWithError(globals, function_name) != function) {
        PyErr_Clear();
        return;
    }
    if (!watch(PyImport_GetModuleDict()) || !watch(globals))
        return;
    // The answer it replaces goes last: releasing it can run code, which
    // may look the serializer up again.
    std::optional<serializer::Format> native = serializer::native_format(function);
    std::optional<serializer::Limits> limits;
    if (native)
        limits = serializer::watched_limits(PyCFunction_GET_SELF(function));
    KnownSerializer replaced = std::exchange(known, {Py_NewRef(module), Py_NewRef(function), epoch, native, limits});
    Py_XDECREF(replaced.module);
    Py_XDECREF(replaced.function);
}

// tavi.serialize.<function>, as a lookup by name at every call would find
// it, so that a host replacing the module, or the function on it, is
// honoured at once.
PyRef look_up_serializer(PyObject *function_name)
{
    KnownSerializer &known = known_serializer(function_name);
    if (known.holds())
        return PyRef::borrow(known.function);
    std::uint64_t epoch = watch_epoch();
    PyRef serialize = import_module(names.tavi_serialize);
    if (!serialize)
        return {};
    PyRef function = get_attr(serialize.get(), function_name);
    if (function)
        remember(known, serialize.get(), function_name, function.get(), epoch);
    return function;
}

enum class Route { ENCODED, CALL, FAILED };

// What a native serializer's encoding of a value came to: ENCODED, FAILED,
// or CALL with `function` become the Python serializer that the native one
// leaves the value to.
Route after_native(serializer::Encoded encoded, PyRef &function)
{
    switch (encoded) {
    case serializer::Encoded::DONE: return Route::ENCODED;
    case serializer::Encoded::FAILED: return Route::FAILED;
    case serializer::Encoded::LEFT_TO_PYTHON: break;
    }
    function = serializer::python_serializer(function.get());
    return function ? Route::CALL : Route::FAILED;
}

// What tavi.serialize.<function_name>(value) makes of the value: from a
// native serializer, its encoding appended to `encoded`, no Python call and
// no bytes object between; else the call's result. ENCODED, or CALL with
// `result` set, or FAILED with the exception set; `encoded` is left as it
// was but for ENCODED. A budget is for the module's own serializers, native
// or the Python ones they leave a value to; a host's own function is called
// with the value alone.
Route serialize(PyObject *function_name, PyObject *value, std::optional<std::int64_t> max_bytes,
                std::string &encoded, PyRef &result)
{
    const KnownSerializer &known = known_serializer(function_name);
    PyRef function;
    Route route = Route::CALL;
    if (known.limits && known.holds()) {
        // The common case, with nothing to look up. The limits are copied
        // and the function held: the walk may run code that looks the
        // serializer up again.
        const serializer::Limits limits = max_bytes ? known.limits->within(*max_bytes) : *known.limits;
        function = PyRef::borrow(known.function);
        route = after_native(
            serializer::walk_value(PyCFunction_GET_SELF(function.get()), limits, *known.native, value, encoded),
            function);
    }
    else {
        function = look_up_serializer(function_name);
        if (!function)
            return Route::FAILED;
        // Whether a function is native is a property of the function object.
        std::optional<serializer::Format> native =
            known.function == function.get() ? known.native : serializer::native_format(function.get());
        if (!native)
            max_bytes.reset();
        else
            route = after_native(
                serializer::encode(PyCFunction_GET_SELF(function.get()), *native, value, max_bytes, encoded), function);
    }
    if (route != Route::CALL)
        return route;
    result = serializer::call_python_serializer(function.get(), value, max_bytes);
    return result ? Route::CALL : Route::FAILED;
}

std::optional<unsigned char> byte_of(PyObject *item)
{
    PyRef index = PyRef::steal(PyNumber_Index(item));
    if (!index)
        return std::nullopt;
    long value = PyLong_AsLong(index.get());
    if (value == -1 && PyErr_Occurred())
        return std::nullopt;
    if (value < 0 || value > 255) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return std::nullopt;
    }
    return static_cast<unsigned char>(value);
}

// The bytes of a sequence of integers 0..255, read item by item.
std::optional<std::string> bytes_of_sequence(PyObject *sequence)
{
    std::string bytes;
    Py_ssize_t size = PySequence_Size(sequence);
    if (size < 0)
        PyErr_Clear();
    else
        bytes.reserve(static_cast<std::size_t>(std::min(size, max_reserved_bytes)));

    PyRef iterator = PyRef::steal(PyObject_GetIter(sequence));
    if (!iterator)
        return std::nullopt;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        std::optional<unsigned char> byte = byte_of(item.get());
        if (!byte)
            return std::nullopt;
        bytes.push_back(static_cast<char>(*byte));
    }
    if (PyErr_Occurred())
        return std::nullopt;
    return bytes;
}

std::optional<std::string> bytes_of(PyObject *result)
{
    // Exact bytes and bytearray hold their bytes already; copying them gives
    // what reading them item by item would.
    if (PyBytes_CheckExact(result))
        return std::string(PyBytes_AS_STRING(result), static_cast<std::size_t>(PyBytes_GET_SIZE(result)));
    if (PyByteArray_CheckExact(result))
        return std::string(PyByteArray_AS_STRING(result), static_cast<std::size_t>(PyByteArray_GET_SIZE(result)));
    // A str is a sequence too, but of characters: refuse it as bytes() does.
    if (PyUnicode_Check(result) || !PySequence_Check(result)) {
        set_conversion_error(result, "bytes");
        return std::nullopt;
    }
    return bytes_of_sequence(result);
}

}  // namespace

std::optional<std::string> dump_json(PyObject *value)
{
    std::string text;
    PyRef result;
    switch (serialize(names.dump_json, value, std::nullopt, text, result)) {
    case Route::ENCODED: return text;
    case Route::FAILED: return std::nullopt;
    case Route::CALL: break;
    }
    return to_text(result.get());
}

std::optional<std::string> dump_msgpack(PyObject *value)
{
    std::string bytes;
    PyRef result;
    switch (serialize(names.dump_msgpack, value, std::nullopt, bytes, result)) {
    case Route::ENCODED: return bytes;
    case Route::FAILED: return std::nullopt;
    case Route::CALL: break;
    }
    return bytes_of(result.get());
}

bool append_compact_json(PyObject *value, std::string &out, std::optional<std::int64_t> max_bytes)
{
    PyRef result;
    switch (serialize(names.dump_json, value, max_bytes, out, result)) {
    case Route::ENCODED: return true;  // compact already
    case Route::FAILED: return false;
    case Route::CALL: break;
    }
    auto text = to_text(result.get());
    if (!text)
        return false;
    std::string error;
    if (!json::rewrite_compact(*text, out, error)) {
        PyErr_Format(PyExc_ValueError, "tavi.serialize.dump_json returned text that is not one JSON value: %s",
                     error.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> dump_compact_json(PyObject *value)
{
    std::string compact;
    if (!append_compact_json(value, compact))
        return std::nullopt;
    return compact;
}

bool append_msgpack_value(PyObject *value, std::string &out, std::optional<std::int64_t> max_bytes)
{
    PyRef result;
    switch (serialize(names.dump_msgpack, value, max_bytes, out, result)) {
    case Route::ENCODED: return true;  // one value by construction
    case Route::FAILED: return false;
    case Route::CALL: break;
    }
    auto bytes = bytes_of(result.get());
    if (!bytes)
        return false;
    MsgpackCheck check = check_one_value(*bytes);
    if (check.outcome != MsgpackCheck::ONE_VALUE) {
        PyErr_Format(PyExc_ValueError,
                     "tavi.serialize.dump_msgpack returned bytes that are not one MessagePack value: %s",
                     describe(check, *bytes).c_str());
        return false;
    }
    out += *bytes;
    return true;
}

std::optional<std::int64_t> record_budget(bool use_msgpack)
{
    PyObject *function_name = use_msgpack ? names.dump_msgpack : names.dump_json;
    KnownSerializer &known = known_serializer(function_name);
    if (!known.holds()) {
        // Only the module's own function knows the budget, and it is an item
        // of its dict: a module's __getattr__ is not asked here.
        const std::uint64_t epoch = watch_epoch();
        PyRef module = import_module(names.tavi_serialize);
        PyObject *function = nullptr;
        if (module && PyModule_CheckExact(module.get()))
            function = PyDict_GetItemWithError(PyModule_GetDict(module.get()), function_name);  // borrowed
        if (function != nullptr)
            remember(known, module.get(), function_name, function, epoch);
        PyErr_Clear();  // the value's own lookup meets it again
    }
    if (known.limits && known.holds())
        return known.limits->max_record_bytes;
    return std::nullopt;
}

std::optional<std::string> dump_msgpack_value(PyObject *value)
{
    std::string bytes;
    if (!append_msgpack_value(value, bytes))
        return std::nullopt;
    return bytes;
}

std::optional<std::string> dump_msgpack_map(PyObject *value)
{
    auto bytes = dump_msgpack_value(value);
    if (bytes && !is_map(*bytes)) {
        PyErr_SetString(PyExc_ValueError,
                        "tavi.serialize.dump_msgpack returned a hook record that is not a MessagePack map");
        return std::nullopt;
    }
    return bytes;
}

}  // namespace tavi

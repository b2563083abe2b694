#include "serializer/native_serializers.hpp"

#include <algorithm>
#include <cstdint>

#include "serializer/forms.hpp"
#include "utils/errors.hpp"
#include "utils/watched.hpp"

namespace tavi::serializer {

namespace {

// The limits a native walk takes on: beyond them, the numbers of a walk
// could overflow, and the C stack run short.
constexpr std::int64_t max_native_limit = std::int64_t{1} << 30;

// Names of tavi.serialize, made once.
struct Names {
    PyObject *limits[11];  // in the order of the members of Limits
    PyObject *python_serializers[2];  // by Format
};

Names names;

bool init_names()
{
    if (names.limits[0] != nullptr)
        return true;
    const char *limits[] = {"MAX_STR",         "MAX_BYTES",  "MAX_REPR",  "MAX_ITEMS",  "MAX_TOTAL_ITEMS",
                            "MAX_DEPTH",       "MAX_VALUE_BYTES", "ITEM_BYTES", "SHORT_KEY", "ENTRY_BYTES",
                            "MAX_RECORD_BYTES"};
    static_assert(std::size(limits) == std::size(Names{}.limits));
    Names fresh{};
    bool made = true;
    for (std::size_t i = 0; made && i < std::size(limits); ++i)
        made = (fresh.limits[i] = PyUnicode_InternFromString(limits[i])) != nullptr;
    made = made && (fresh.python_serializers[0] = PyUnicode_InternFromString("_dump_msgpack_in_python")) &&
           (fresh.python_serializers[1] = PyUnicode_InternFromString("_dump_json_in_python"));
    if (made)
        names = fresh;  // kept for the life of the process
    return made;
}

// An exact int of the module's dict, in 1..max_native_limit; false when it
// is missing or not such an int, with an exception set if reading it failed.
bool read_limit(PyObject *dict, PyObject *name, std::int64_t &limit)
{
    PyObject *value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr || !PyLong_CheckExact(value))
        return false;
    int overflow = 0;
    limit = PyLong_AsLongLongAndOverflow(value, &overflow);
    return overflow == 0 && limit >= 1 && limit <= max_native_limit;
}

// The limits as last read, the module dict they were read from and the
// watch epoch then. The dict is watched: any change to it (configure(), a
// host setting MAX_STR itself, the module going away) starts a new epoch,
// and the limits are read again at the next value.
struct CachedLimits {
    PyObject *dict = nullptr;  // compared, never used
    std::uint64_t epoch = 0;
    std::optional<Limits> limits;
};

CachedLimits cached;

std::optional<Limits> read_limits(PyObject *dict)
{
    Limits limits;
    std::int64_t *fields[] = {&limits.max_str,         &limits.max_bytes,       &limits.max_repr,
                              &limits.max_items,       &limits.max_total_items, &limits.max_depth,
                              &limits.max_value_bytes, &limits.item_bytes,      &limits.short_key,
                              &limits.entry_bytes,     &limits.max_record_bytes};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (!read_limit(dict, names.limits[i], *fields[i]))
            return std::nullopt;
    }
    if (limits.max_depth > max_native_depth)
        return std::nullopt;
    return limits;
}

// The module's limits. Empty when the native walk cannot take them on (the
// Python walk can), and also with an exception set if they could not be
// read.
std::optional<Limits> current_limits(PyObject *module)
{
    PyObject *dict = PyModule_GetDict(module);
    const std::uint64_t epoch = watch_epoch();
    if (dict == cached.dict && epoch == cached.epoch)
        return cached.limits;
    std::optional<Limits> limits = read_limits(dict);
    if (PyErr_Occurred())
        return std::nullopt;
    if (watch(dict))
        cached = {dict, epoch, limits};
    return limits;
}


PyObject *python_serializer_of(PyObject *module, Format format)
{
    return PyObject_GetAttr(module, names.python_serializers[static_cast<int>(format)]);
}

// A value's budget as the Python walk takes it (see _value_budget): None
// for MAX_VALUE_BYTES, an int clamped to it. False with an exception set for
// anything else.
bool read_max_bytes(PyObject *max_bytes, std::optional<std::int64_t> &budget)
{
    if (max_bytes == nullptr || Py_IsNone(max_bytes))
        return true;
    if (!PyLong_CheckExact(max_bytes)) {
        PyErr_Format(PyExc_TypeError, "max_bytes must be an int or None, not %.200s", Py_TYPE(max_bytes)->tp_name);
        return false;
    }
    int overflow = 0;
    const long long bytes = PyLong_AsLongLongAndOverflow(max_bytes, &overflow);
    if (overflow == 0 && bytes == -1 && PyErr_Occurred())
        return false;
    budget = overflow < 0 ? 0 : overflow > 0 ? max_native_limit : std::clamp<long long>(bytes, 0, max_native_limit);
    return true;
}

// The arguments of dump_msgpack and dump_json: (value, max_bytes=None).
bool parse_dump_arguments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject *&value,
                          PyObject *&max_bytes)
{
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nargs + keywords < 1 || nargs + keywords > 2 || nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "expected (value, max_bytes=None)");
        return false;
    }
    if (keywords == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "max_bytes") != 0) {
        PyErr_Format(PyExc_TypeError, "unexpected keyword argument %R", PyTuple_GET_ITEM(kwnames, 0));
        return false;
    }
    value = args[0];
    max_bytes = nargs + keywords == 2 ? args[1] : nullptr;
    return true;
}

// dump_msgpack(value, max_bytes=None) and dump_json(value, max_bytes=None):
// bytes and str.
PyObject *dump(PyObject *module, Format format, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return guard_entry<PyObject *>(nullptr, [&]() -> PyObject * {
        PyObject *value, *max_bytes;
        std::optional<std::int64_t> budget;
        if (!parse_dump_arguments(args, nargs, kwnames, value, max_bytes) || !read_max_bytes(max_bytes, budget))
            return nullptr;
        std::string out;
        switch (encode(module, format, value, budget, out)) {
        case Encoded::DONE: break;
        case Encoded::FAILED: return nullptr;
        case Encoded::LEFT_TO_PYTHON: {
            PyRef serializer = PyRef::steal(python_serializer_of(module, format));
            return serializer ? call_python_serializer(serializer.get(), value, budget).release() : nullptr;
        }
        }
        const auto size = static_cast<Py_ssize_t>(out.size());
        if (format == Format::MSGPACK)
            return PyBytes_FromStringAndSize(out.data(), size);
        return PyUnicode_DecodeUTF8(out.data(), size, "strict");
    });
}

PyObject *dump_msgpack(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return dump(module, Format::MSGPACK, args, nargs, kwnames);
}

PyObject *dump_json(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return dump(module, Format::JSON, args, nargs, kwnames);
}

PyMethodDef dump_msgpack_def = {
    "dump_msgpack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dump_msgpack)),
    METH_FASTCALL | METH_KEYWORDS,
    "dump_msgpack(value, max_bytes=None)\n--\n\nReturn ``value`` as exactly one MessagePack value (a map for a "
    "dict), within ``max_bytes`` (at most MAX_VALUE_BYTES, the default)."};
PyMethodDef dump_json_def = {
    "dump_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dump_json)), METH_FASTCALL | METH_KEYWORDS,
    "dump_json(value, max_bytes=None)\n--\n\nReturn ``value`` as exactly one JSON value, within ``max_bytes`` (at "
    "most MAX_VALUE_BYTES, the default)."};

// _take_native_values_cut(): how many values the native walk cut since it
// was last asked.
PyObject *take_native_values_cut(PyObject *, PyObject *)
{
    return PyLong_FromUnsignedLongLong(take_values_cut());
}

PyMethodDef take_values_cut_def = {
    "_take_native_values_cut", take_native_values_cut, METH_NOARGS,
    "_take_native_values_cut()\n--\n\nHow many values the native walk cut since the last call."};

PyObject *native_serializers(PyObject *, PyObject *module)
{
    if (!PyModule_Check(module)) {
        set_conversion_error(module, "module");
        return nullptr;
    }
    if (!init_names())
        return nullptr;
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name)
        return nullptr;
    PyRef msgpack = PyRef::steal(PyCFunction_NewEx(&dump_msgpack_def, module, module_name.get()));
    PyRef json = PyRef::steal(PyCFunction_NewEx(&dump_json_def, module, module_name.get()));
    PyRef forget = PyRef::steal(forget_forms_function(module));
    PyRef values_cut = PyRef::steal(PyCFunction_NewEx(&take_values_cut_def, nullptr, module_name.get()));
    if (!msgpack || !json || !forget || !values_cut)
        return nullptr;
    return PyTuple_Pack(4, msgpack.get(), json.get(), forget.get(), values_cut.get());
}

}  // namespace

std::optional<Limits> watched_limits(PyObject *module)
{
    if (!init_names()) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::optional<Limits> limits = current_limits(module);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    // Watched already when current_limits could keep them.
    return watch(PyModule_GetDict(module)) ? limits : std::nullopt;
}

PyMethodDef native_serializers_def = {
    "_native_serializers", native_serializers, METH_O,
    "_native_serializers(module)\n--\n\n(dump_msgpack, dump_json, _forget_native_forms, _take_native_values_cut) "
    "for the serializer module."};

std::optional<Format> native_format(PyObject *function)
{
    if (!PyCFunction_Check(function))
        return std::nullopt;
    PyCFunction method = PyCFunction_GET_FUNCTION(function);
    if (method == dump_msgpack_def.ml_meth)
        return Format::MSGPACK;
    if (method == dump_json_def.ml_meth)
        return Format::JSON;
    return std::nullopt;
}

Encoded encode(PyObject *module, Format format, PyObject *value, std::optional<std::int64_t> max_bytes,
               std::string &out)
{
    std::optional<Limits> limits = current_limits(module);
    if (!limits)
        return PyErr_Occurred() ? Encoded::FAILED : Encoded::LEFT_TO_PYTHON;
    return walk_value(module, max_bytes ? limits->within(*max_bytes) : *limits, format, value, out);
}

PyRef call_python_serializer(PyObject *serializer, PyObject *value, std::optional<std::int64_t> max_bytes)
{
    if (!max_bytes)
        return PyRef::steal(PyObject_CallOneArg(serializer, value));
    PyRef budget = PyRef::steal(PyLong_FromLongLong(*max_bytes));
    if (!budget)
        return {};
    PyObject *args[] = {value, budget.get()};
    return PyRef::steal(PyObject_Vectorcall(serializer, args, 2, nullptr));
}

PyRef python_serializer(PyObject *function)
{
    return PyRef::steal(python_serializer_of(PyCFunction_GET_SELF(function), *native_format(function)));
}

}  // namespace tavi::serializer

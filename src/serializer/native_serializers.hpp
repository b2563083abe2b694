// The native dump_msgpack and dump_json of tavi.serialize. The module gets
// them from _tavi._native_serializers(module) when it is imported; the
// profiler, finding one of them on the module, has it encode straight into
// its record.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "serializer/walk.hpp"
#include "utils/pyref.hpp"

namespace tavi::serializer {

// _native_serializers(module) -> (dump_msgpack, dump_json,
// _forget_native_forms) for the serializer module `module`, whose limits and
// forms they use (see forms.hpp).
extern PyMethodDef native_serializers_def;

// The format of `function` if it is a native serializer.
std::optional<Format> native_format(PyObject *function);

// The serializer module's limits, as the native serializers read them, when
// they can be kept: until the module's dict changes (it is watched, and the
// watch epoch moves on). Empty, with no exception set, when they cannot be
// kept or the native walk cannot take them on.
std::optional<Limits> watched_limits(PyObject *module);

// Appends what the native serializer of `format` on the serializer module
// `module` makes of `value`, within `max_bytes` if given (and at most the
// module's MAX_VALUE_BYTES), to `out`: see walk_value.
Encoded encode(PyObject *module, Format format, PyObject *value, std::optional<std::int64_t> max_bytes,
               std::string &out);

// serializer(value), or serializer(value, max_bytes) when a budget is given:
// the call of a Python serializer of the module.
PyRef call_python_serializer(PyObject *serializer, PyObject *value, std::optional<std::int64_t> max_bytes);

// The Python serializer that the native serializer `function` leaves a
// value to when it returns Encoded::LEFT_TO_PYTHON.
PyRef python_serializer(PyObject *function);

}  // namespace tavi::serializer

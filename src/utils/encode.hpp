// Python values encoded by the host's serializer module "tavi.serialize",
// imported by full name on every call. When the function found there is one
// of the module's native serializers, it encodes the value itself, with no
// Python call and no bytes object between; what it writes is one compact
// value by construction, so it is not checked again.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tavi {

// tavi.serialize.dump_json(value): the returned str's UTF-8 text. Empty with
// an exception set on failure (a result that is not a str: TypeError).
std::optional<std::string> dump_json(PyObject *value);

// dump_json(value), checked to be one JSON value and made compact; text
// that is not one JSON value is refused with a ValueError.
std::optional<std::string> dump_compact_json(PyObject *value);
// The same, appended to `out`, which a failure leaves as it was: a record
// takes the native serializer's encoding where it is written. `max_bytes`
// is the value's budget if the serializer is the module's own (see
// tavi.serialize.dump_json); a host's own function is called without it.
bool append_compact_json(PyObject *value, std::string &out, std::optional<std::int64_t> max_bytes = std::nullopt);

// tavi.serialize.dump_msgpack(value): the returned bytes. Any sequence of
// integers 0..255 other than str is accepted. Empty with an exception set on
// failure.
std::optional<std::string> dump_msgpack(PyObject *value);

// dump_msgpack(value), checked to be exactly one complete MessagePack value;
// anything else is refused with a ValueError that says what is wrong.
std::optional<std::string> dump_msgpack_value(PyObject *value);
// The same, appended to `out`, which a failure leaves as it was; with a
// budget as append_compact_json's.
bool append_msgpack_value(PyObject *value, std::string &out, std::optional<std::int64_t> max_bytes = std::nullopt);

// The budget that a frame record's value and locals share, when the
// serializer of the format is the module's own and knows it
// (tavi.serialize.MAX_RECORD_BYTES); empty otherwise.
std::optional<std::int64_t> record_budget(bool use_msgpack);

// The same for a hook record, which must also be a map.
std::optional<std::string> dump_msgpack_map(PyObject *value);

}  // namespace tavi

// The native walk of tavi.serialize: every value read and encoded here, byte
// for byte as the module's Python walk and the encoders of the msgpack and
// json modules would write it. The built-in types are read directly; any
// other type as the module's form for it says (see forms.hpp), so that no
// Python code runs but what a form holds (a declared form's to_plain, a safe
// repr written in Python). A value the walk cannot be sure of is left whole
// to the Python walk.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace tavi::serializer {

enum class Format { MSGPACK, JSON };

// What tavi.serialize's walk goes by: its limits (MAX_STR...) and the sizes
// it counts items with (ITEM_BYTES, SHORT_KEY, ENTRY_BYTES). A walk spends
// max_value_bytes; max_record_bytes is what a frame record's value and
// locals share (see record_budget.hpp).
struct Limits {
    std::int64_t max_str;
    std::int64_t max_bytes;
    std::int64_t max_repr;
    std::int64_t max_items;
    std::int64_t max_total_items;
    std::int64_t max_depth;
    std::int64_t max_value_bytes;
    std::int64_t item_bytes;
    std::int64_t short_key;
    std::int64_t entry_bytes;
    std::int64_t max_record_bytes;

    // These limits, for a value of at most `max_bytes`.
    Limits within(std::int64_t max_bytes) const noexcept
    {
        Limits limited = *this;
        limited.max_value_bytes = std::clamp<std::int64_t>(max_bytes, 0, max_value_bytes);
        return limited;
    }
};

// The deepest nesting the native walk takes on (it recurses on the C stack).
constexpr std::int64_t max_native_depth = 100;

enum class Encoded {
    DONE,            // the encoding is appended
    LEFT_TO_PYTHON,  // nothing is appended: the whole value is for the Python walk
    FAILED,          // nothing is appended, and the exception is set
};

// Appends the encoding of `value` to `out`. `module` is tavi.serialize, which
// gives the forms of types. A failure that is not the program's (see
// is_programs_exception) leaves the value to the Python walk, which meets it
// in its own way; the program's exceptions are raised.
Encoded walk_value(PyObject *module, const Limits &limits, Format format, PyObject *value, std::string &out);

// How many values the native walk cut (a text, bytes or a container made
// shorter, a nesting too deep) since it was last asked; counts from 0 again.
std::uint64_t take_values_cut() noexcept;

}  // namespace tavi::serializer

// The qualified name of a frame's function, "module.Class.method".
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "utils/code_cache.hpp"

namespace tavi {

// On success `qualname` holds the answer, or nothing when no name was found
// (code that runs with globals without "__name__" has none). Returns false
// with an exception set when the frame or its code cannot be read.
// The answer for a real frame is kept in `cache`, the cache of its code if
// it has one, for as long as the frame's globals are an exact dict whose
// "__name__" is the same exact str.
bool get_qualname(PyObject *frame, std::optional<std::string> &qualname, CodeCache *cache);

// The fallback search for code objects without co_qualname; `name` is the
// code's co_name.
bool _get_qualname_inner(PyObject *frame, PyObject *name, std::optional<std::string> &qualname);

// The text of a value through its str(): lone surrogates become U+FFFD; if
// str() raises, the exception goes to the unraisable hook and the text is
// "<unprintable TYPE object>".
std::string text_of(PyObject *value);

}  // namespace tavi

// The location text of a frame: its source path, relative to the current
// directory when the file lies inside it, a colon and the line. At an
// instruction that has no line (some that the interpreter generates itself)
// the text is the path alone.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/code_cache.hpp"

namespace tavi {

struct FileAndLine {
    std::string filename;
    std::optional<std::uint64_t> lineno;  // none when f_lineno is None
};

// Reads frame.f_code.co_filename and frame.f_lineno, in that order. The file
// name is given as the file system knows it: bytes that Python could not
// decode are bytes again, so it need not be valid UTF-8.
std::optional<FileAndLine> filename_with_lineno(PyObject *frame);

// "shop/views.py:42", or "shop/views.py" without a line. Empty with an
// exception set when the frame cannot be read, or when the current directory
// cannot be read or canonicalised. The location of a real frame's code is
// kept in the code's cache (see frame_path.cpp for when the current
// directory is read again).
std::optional<std::string> frame_path(PyObject *frame);
// The same, appended to `out`: false with an exception set on failure.
// `cache` is the cache of the frame's code when the caller has it at hand.
bool append_frame_path(PyObject *frame, std::string &out, CodeCache *cache);
// PyFrame_GetLineNumber(frame), kept in the cache of the frame's code by
// instruction offset.
int frame_line_number(PyFrameObject *frame);

// Sets up the watch on the current directory; false with an exception set
// when it was interrupted.
bool init_location_cache();

// The display path of a file name, given the canonical current directory
// (exposed for tests): relative when `cwd` is a component-wise prefix of the
// canonical file path.
std::string display_path(std::string_view canonical_file, std::string_view canonical_cwd);

}  // namespace tavi

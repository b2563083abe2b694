#include "utils/frame_path.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#include "utils/errors.hpp"
#include "utils/interned.hpp"
#include "utils/python.hpp"

namespace tavi {

namespace {

struct FreeDeleter {
    void operator()(char *text) const noexcept { std::free(text); }
};
using MallocedText = std::unique_ptr<char, FreeDeleter>;

// realpath() of a name; nothing when it does not name an existing file. A
// name with a NUL byte cannot be handed to the C library whole, and its
// truncated prefix would be another file, so it counts as not found.
std::optional<std::string> canonical_path(const std::string &name)
{
    if (name.find('\0') != std::string::npos)
        return std::nullopt;
    MallocedText resolved(realpath(name.c_str(), nullptr));
    if (!resolved)
        return std::nullopt;
    return std::string(resolved.get());
}

// The canonical current directory, read afresh: the traced program may
// change it at any time.
std::optional<std::string> canonical_cwd()
{
    MallocedText cwd(getcwd(nullptr, 0));
    if (!cwd) {
        PyErr_SetString(PyExc_OSError, "Current directory is invalid");
        return std::nullopt;
    }
    std::optional<std::string> canonical = canonical_path(cwd.get());
    if (!canonical)
        PyErr_SetString(PyExc_OSError, "Current directory cannot be canonicalized");
    return canonical;
}

bool is_ascii(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// File names are bytes; the text we hand on must be valid UTF-8, so invalid
// sequences become U+FFFD, as bytes.decode(errors="replace") does.
std::optional<std::string> valid_utf8(std::string path)
{
    if (is_ascii(path))
        return path;
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace"));
    if (!text)
        return std::nullopt;
    return to_text(text.get());
}

// The name of a code object's file as the file system knows it. Bytes of a
// file name that do not decode reach Python as lone surrogates
// (surrogateescape); encoding them back gives the file's own bytes. A str
// that not even that can encode names no file, and is kept as text with
// U+FFFD.
std::optional<std::string> file_system_name(PyObject *filename)
{
    std::optional<std::string_view> text = to_text_view(filename);
    if (text)
        return std::string(*text);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
        return std::nullopt;
    PyErr_Clear();
    PyRef bytes = PyRef::steal(PyUnicode_EncodeFSDefault(filename));
    if (bytes)
        return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
        return std::nullopt;
    PyErr_Clear();
    return to_text_replacing(filename);
}

// The next path component at or after `pos`, skipping separators; empty at
// the end of the path.
std::string_view next_component(std::string_view path, std::size_t &pos)
{
    std::size_t start = path.find_first_not_of('/', pos);
    if (start == std::string_view::npos) {
        pos = path.size();
        return {};
    }
    std::size_t end = std::min(path.find('/', start), path.size());
    pos = end;
    return path.substr(start, end - start);
}

}  // namespace

std::optional<FileAndLine> filename_with_lineno(PyObject *frame)
{
    PyRef code = frame_code(frame);
    if (!code)
        return std::nullopt;
    PyRef filename = get_attr(code.get(), names.co_filename);
    if (!filename)
        return std::nullopt;
    std::optional<std::string> filename_text = file_system_name(filename.get());
    if (!filename_text)
        return std::nullopt;

    PyRef lineno = frame_lineno(frame);
    if (!lineno)
        return std::nullopt;
    if (Py_IsNone(lineno.get()))
        return FileAndLine{std::move(*filename_text), std::nullopt};
    std::optional<unsigned long long> line = to_unsigned(lineno.get());
    if (!line)
        return std::nullopt;

    return FileAndLine{std::move(*filename_text), *line};
}

std::string display_path(std::string_view canonical_file, std::string_view canonical_cwd)
{
    std::size_t file_pos = 0;
    std::size_t cwd_pos = 0;
    for (;;) {
        std::string_view cwd_part = next_component(canonical_cwd, cwd_pos);
        if (cwd_part.empty())
            break;
        if (next_component(canonical_file, file_pos) != cwd_part)
            return std::string(canonical_file);
    }
    std::size_t rest = canonical_file.find_first_not_of('/', file_pos);
    if (rest == std::string_view::npos)
        return ".";  // the file is the current directory itself
    return std::string(canonical_file.substr(rest));
}

std::optional<std::string> frame_path(PyObject *frame)
{
    std::optional<FileAndLine> location = filename_with_lineno(frame);
    if (!location)
        return std::nullopt;
    auto with_line = [&](std::string path) {
        if (location->lineno) {
            path += ':';
            path += std::to_string(*location->lineno);
        }
        return path;
    };

    std::optional<std::string> shown;
    std::optional<std::string> file = canonical_path(location->filename);
    if (file) {
        std::optional<std::string> cwd = canonical_cwd();
        if (!cwd)
            return std::nullopt;
        shown = valid_utf8(display_path(*file, *cwd));
    }
    else {
        // "<string>", "<frozen ...>" or a file deleted since: shown as the
        // code names it, and the current directory does not matter.
        shown = valid_utf8(std::move(location->filename));
    }
    if (!shown)
        return std::nullopt;
    return with_line(std::move(*shown));
}

}  // namespace tavi

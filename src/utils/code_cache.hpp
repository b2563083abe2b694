// What the profiler keeps on a code object from one event to the next, in
// one extra slot of the code: each part is worked out by the code that needs
// it, on first use. A code's names never change, so what depends on them
// alone never goes stale; the other parts say what they were made for.
#pragma once

#include <Python.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/pyref.hpp"

namespace tavi {

// What the file name and code name alone decide about a code object's
// frames, for one profiler (its include and ignore patterns take part).
enum class Route : std::uint8_t {
    RECORD,     // an include pattern matches
    DROP,       // an ignore pattern or a path-only skip filter matches
    ASK_HOOKS,  // a hook may fire: hooks, then the skip filters, as usual
    ASK_ATTRS,  // only the attrs filter, which looks at the frame, remains
};

// A frame's line, with the text a location ends with (":42"; none when the
// instruction has no line).
struct Line {
    int number = -1;
    std::uint8_t text_size = 0;
    char text[12] = {};

    explicit Line(int line) noexcept : number(line)
    {
        if (line < 0)
            return;
        text[0] = ':';
        text_size = static_cast<std::uint8_t>(std::to_chars(text + 1, text + sizeof text, line).ptr - text);
    }
    std::string_view view() const noexcept { return {text, text_size}; }
};

struct CodeCache {
    // The route, for the profilers with this routes key (0: none yet).
    std::uint64_t routes_key = 0;
    Route route = Route::RECORD;

    // What the code's file is to the attrs filter, once asked: 1 attrs'
    // module that makes classes, 0 another file, -1 no file name.
    std::optional<std::int8_t> attrs_file;

    // co_name as valid UTF-8, once read.
    std::optional<std::string> name;

    // The location without its line, as made for one state of the current
    // directory (its epoch); none until made.
    std::optional<std::uint64_t> location_epoch;
    std::string location;  // valid UTF-8
    // Lines by instruction offset, as PyFrame_GetLineNumber read them from
    // the code's line table (which never changes): a few, direct-mapped by a
    // hash of the offset (a function's events come from its start, its
    // returns and the calls it makes).
    static constexpr int line_slots_bits = 4;
    struct LineSlot {
        int offset = no_offset;
        Line line{-1};
    } lines[1 << line_slots_bits];
    static constexpr int no_offset = -2;  // PyFrame_GetLasti gives -1 and up

    LineSlot &line_slot(int offset) noexcept
    {
        return lines[(static_cast<std::uint32_t>(offset) * 0x9E3779B1u) >> (32 - line_slots_bits)];
    }

    // The qualified name, for the module name object it was made with (held,
    // so that its identity cannot be reused); none until made. That object
    // was found in these globals, in this epoch of the watched globals.
    PyRef qualname_module;
    std::string qualname;
    PyObject *qualname_globals = nullptr;  // compared, never used
    std::uint64_t qualname_epoch = 0;
};

// Takes the code extra slot; at module init. False with an exception set
// when no slot is left.
bool init_code_cache();

// The code extra slot, once taken.
inline Py_ssize_t code_cache_index = -1;

// The cache of a code object, or null, with no exception set, when it has
// none (not made yet, or `code` is no code object). Inline: library code's
// events are dropped on what it says.
inline CodeCache *existing_code_cache(PyObject *code) noexcept
{
    void *extra = nullptr;
    if (code_cache_index < 0)
        return nullptr;
    if (PyUnstable_Code_GetExtra(code, code_cache_index, &extra) < 0) {
        PyErr_Clear();  // not a code object: nothing cached
        return nullptr;
    }
    return static_cast<CodeCache *>(extra);
}

// The cache of a code object, made empty on first use. Null, with no
// exception set, when it cannot be kept (the slot is not set up, or the
// code refuses it): every event then goes the live way.
CodeCache *code_cache(PyObject *code);

}  // namespace tavi

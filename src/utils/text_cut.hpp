// Texts within the serializer's budgets: the UTF-8 form of a str, held as
// the interpreter holds it (one code unit of 1, 2 or 4 bytes per code
// point), with U+FFFD for each lone surrogate, which UTF-8 cannot hold; and
// the cut of a text that is longer than its budgets allow, by the rules of
// tavi.serialize (_Walk.cut_text there).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tavi {

// Appends the UTF-8 form of `text`; returns whether it replaced a surrogate.
template <class Unit>
bool append_utf8(std::span<const Unit> text, std::string &out);

// The number of bytes append_utf8 appends for `text`.
template <class Unit>
std::int64_t utf8_size(std::span<const Unit> text);

struct CutText {
    std::int64_t charged;  // the bytes the budget is charged
    bool verbatim;         // the text appended is `text` itself
};

// Appends `text` cut after `max_chars` code points and `bytes_left` bytes
// of UTF-8 (none when it is 0 or less), ending with "...<N more
// characters>" when it is cut, unless that ending would take more bytes than
// the cut saves: then it is whole. The charge counts the bytes of a code
// point split by the cut but not the ending.
template <class Unit>
CutText cut_text(std::span<const Unit> text, std::int64_t max_chars, std::int64_t bytes_left, std::string &out);

}  // namespace tavi

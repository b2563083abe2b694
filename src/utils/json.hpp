// Compact JSON: the writer's escaping and number rules, and the rewriting of
// host-produced JSON text into that form.
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavi::json {

// A key as written, its quotation marks and colon included: the keys tavi
// writes are ASCII literals that need no escape, so their text is made when
// the program is compiled.
template <std::size_t Size>
struct KeyText {
    char text[Size];
    constexpr std::string_view view() const noexcept { return {text, Size}; }
};

namespace detail {

template <std::size_t Size, std::size_t N>
consteval KeyText<Size> key_text(const char (&name)[N], bool after_entry)
{
    KeyText<Size> key{};
    std::size_t at = 0;
    if (after_entry)
        key.text[at++] = ',';
    key.text[at++] = '"';
    for (std::size_t i = 0; i + 1 < N; ++i) {
        char c = name[i];
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e || c == '"' || c == '\\')
            throw "a key that would need an escape";
        key.text[at++] = c;
    }
    key.text[at++] = '"';
    key.text[at] = ':';
    return key;
}

}  // namespace detail

// key("path") is the text "path": ; next_key("path") is ,"path": for an
// entry after the first.
template <std::size_t N>
consteval KeyText<N + 2> key(const char (&name)[N])
{
    return detail::key_text<N + 2>(name, false);
}
template <std::size_t N>
consteval KeyText<N + 3> next_key(const char (&name)[N])
{
    return detail::key_text<N + 3>(name, true);
}

// The writers append to either output: Out is std::string or RawOut (a
// frame record, written straight into its buffer); json.cpp instantiates
// them for both.

// Appends `text` as a JSON string: quotation mark and reverse solidus escaped
// with a backslash, U+0008/09/0A/0C/0D as \b \t \n \f \r, other characters
// below U+0020 as \u00xx (lower-case hex), everything else unchanged.
template <class Out>
void write_string(Out &out, std::string_view text);
// The same, or null when the text is absent.
template <class Out>
void write_optional_string(Out &out, std::optional<std::string_view> text);

// A key known only when running, as a string and a colon.
void write_key(std::string &out, std::string_view key);

// Decimal text.
template <class Out, class Integer>
void write_integer(Out &out, Integer value)
{
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// Appends the shortest decimal text that reads back as the same double, always
// with a fractional part or an exponent (a whole number ends in ".0"); "null"
// when the value is not finite.
template <class Out>
void write_f64(Out &out, double value);

// Reads `text` as exactly one JSON value (whitespace around it allowed) and
// appends it to `out` in compact form: no insignificant whitespace, object key
// order and the exact text of every number kept, strings re-escaped by
// write_string. Returns false, with a readable reason in `error` and `out`
// left as it was, when the text is not exactly one valid JSON value (trailing
// garbage, invalid UTF-8, truncation, ...).
bool rewrite_compact(std::string_view text, std::string &out, std::string &error);

}  // namespace tavi::json

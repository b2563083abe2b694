// Compact JSON: the writer's escaping and number rules, and the rewriting of
// host-produced JSON text into that form.
#pragma once

#include <string>
#include <string_view>

namespace tavi::json {

// Appends `text` as a JSON string: quotation mark and reverse solidus escaped
// with a backslash, U+0008/09/0A/0C/0D as \b \t \n \f \r, other characters
// below U+0020 as \u00xx (lower-case hex), everything else unchanged.
void write_string(std::string &out, std::string_view text);

// Appends the shortest decimal text that reads back as the same double, always
// with a fractional part or an exponent (a whole number ends in ".0"); "null"
// when the value is not finite.
void write_f64(std::string &out, double value);

// Reads `text` as exactly one JSON value (whitespace around it allowed) and
// appends it to `out` in compact form: no insignificant whitespace, object key
// order and the exact text of every number kept, strings re-escaped by
// write_string. Returns false, with a readable reason in `error` and `out`
// left as it was, when the text is not exactly one valid JSON value (trailing
// garbage, invalid UTF-8, truncation, ...).
bool rewrite_compact(std::string_view text, std::string &out, std::string &error);

}  // namespace tavi::json

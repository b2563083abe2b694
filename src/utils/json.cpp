#include "utils/json.hpp"

#include "utils/records.hpp"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tavi::json {

namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Whether any of the 8 bytes at `p` needs an escape, tested a word at a time:
// (x - n) & ~x & 0x80 per byte is set for some byte exactly when one is below n.
bool any_needs_escape(const char *p)
{
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t high_bits = 0x8080808080808080;
    auto any_below = [](std::uint64_t word, unsigned char n) { return (word - ones * n) & ~word & high_bits; };
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return any_below(word, 0x20) | any_below(word ^ (ones * '"'), 1) | any_below(word ^ (ones * '\\'), 1);
}

template <class Out>
void write_escape(Out &out, unsigned char c)
{
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
        static constexpr char hex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
        out.append(escape, sizeof escape);
    }
    }
}

// Whether any byte of the text needs an escape, a word at a time; the last
// few bytes of a text of a word or more are the last word's.
bool any_escape_in(std::string_view text)
{
    const char *p = text.data();
    std::size_t left = text.size();
    for (; left >= 8; left -= 8, p += 8)
        if (any_needs_escape(p))
            return true;
    if (left > 0 && text.size() >= 8)
        return any_needs_escape(text.data() + text.size() - 8);
    for (; left > 0; --left, ++p)
        if (needs_escape(static_cast<unsigned char>(*p)))
            return true;
    return false;
}

}  // namespace

template <class Out>
void write_string(Out &out, std::string_view text)
{
    out += '"';
    // Nearly every string has nothing to escape: appended whole.
    if (!any_escape_in(text)) {
        out.append(text.data(), text.size());
        out += '"';
        return;
    }
    // Else plain bytes are skipped a word at a time, and whole runs appended.
    const char *run = text.data();
    const char *end = text.data() + text.size();
    for (const char *p = run; p != end; ++p) {
        while (end - p >= 8 && !any_needs_escape(p))
            p += 8;
        if (p == end)
            break;
        unsigned char c = static_cast<unsigned char>(*p);
        if (!needs_escape(c))
            continue;
        out.append(run, static_cast<std::size_t>(p - run));
        write_escape(out, c);
        run = p + 1;
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out += '"';
}

template <class Out>
void write_optional_string(Out &out, std::optional<std::string_view> text)
{
    if (text)
        write_string(out, *text);
    else
        out += "null";
}

void write_key(std::string &out, std::string_view key)
{
    write_string(out, key);
    out += ':';
}

template <class Out>
void write_f64(Out &out, double value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The longest shortest form is 24 characters ("-2.2250738585072014e-308").
    char digits[32];
    std::to_chars_result result = std::to_chars(digits, digits + sizeof digits, value);
    std::string_view text(digits, static_cast<std::size_t>(result.ptr - digits));
    out += text;
    // Keep it a float for readers that tell integers from floats.
    if (text.find_first_of(".e") == std::string_view::npos)
        out += ".0";
}

namespace {

// Nesting deeper than this is refused rather than recursed into. On-Demand
// does not enforce a depth limit itself; this is the same limit its DOM
// parser applies.
constexpr std::size_t kMaxDepth = simdjson::DEFAULT_MAX_DEPTH;

// Documents above this size get their parser memory released afterwards, so
// that one huge record does not stay pinned to the thread.
constexpr std::size_t kRetainedCapacity = std::size_t{1} << 20;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A raw token runs up to the next structural character, so it may carry
// whitespace after the scalar itself.
std::string_view trim_trailing_space(std::string_view token)
{
    while (!token.empty() && is_json_space(token.back()))
        token.remove_suffix(1);
    return token;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view text)
{
    std::size_t i = 0;
    auto skip = [&](char c) {
        bool found = i < text.size() && text[i] == c;
        i += found;
        return found;
    };
    auto skip_digits = [&] {
        std::size_t start = i;
        while (i < text.size() && is_digit(text[i]))
            ++i;
        return i > start;
    };
    skip('-');
    if (!skip('0') && !skip_digits())
        return false;
    if (skip('.') && !skip_digits())
        return false;
    if (skip('e') || skip('E')) {
        if (!skip('+'))
            skip('-');
        if (!skip_digits())
            return false;
    }
    return i == text.size();
}

// Numbers, true, false and null are copied as their exact input text, so
// they are checked here: On-Demand only validates what it converts.
error_code check_atom(od::json_type type, std::string_view atom)
{
    switch (type) {
    case od::json_type::number: return is_json_number(atom) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
    case od::json_type::boolean:
        if (atom == "true" || atom == "false")
            return simdjson::SUCCESS;
        return atom.front() == 't' ? simdjson::T_ATOM_ERROR : simdjson::F_ATOM_ERROR;
    case od::json_type::null: return atom == "null" ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    default: return simdjson::INCORRECT_TYPE;
    }
}

// This simdjson has no document::at_end(); current_location() reports
// OUT_OF_BOUNDS exactly when every token has been consumed.
bool at_end(od::document &doc) { return doc.current_location().error() == simdjson::OUT_OF_BOUNDS; }

// Streams an On-Demand document into `out` as it is read, checking every
// step, since On-Demand validates only what is actually visited.
class CompactRewriter {
public:
    explicit CompactRewriter(std::string &out) : out_(out) {}

    error_code rewrite_document(od::document &doc, std::string_view input)
    {
        od::json_type type;
        SIMDJSON_TRY(doc.type().get(type));
        switch (type) {
        case od::json_type::array: {
            od::array array;
            SIMDJSON_TRY(doc.get_array().get(array));
            SIMDJSON_TRY(rewrite_array(array, 1));
            break;
        }
        case od::json_type::object: {
            od::object object;
            SIMDJSON_TRY(doc.get_object().get(object));
            SIMDJSON_TRY(rewrite_object(object, 1));
            break;
        }
        case od::json_type::string: {
            std::string_view text;
            SIMDJSON_TRY(doc.get_string().get(text));
            write_string(out_, text);
            break;
        }
        default: {
            // A root atom is never consumed, so at_end() cannot tell whether
            // anything follows it; its token reaching the end of the input can.
            std::string_view token;
            SIMDJSON_TRY(doc.raw_json_token().get(token));
            SIMDJSON_TRY(write_atom(type, token));
            if (token.data() + token.size() != input.data() + input.size())
                return simdjson::TRAILING_CONTENT;
            return simdjson::SUCCESS;
        }
        }
        return at_end(doc) ? simdjson::SUCCESS : simdjson::TRAILING_CONTENT;
    }

private:
    error_code rewrite_value(od::value &value, std::size_t depth)
    {
        od::json_type type;
        SIMDJSON_TRY(value.type().get(type));
        switch (type) {
        case od::json_type::array: {
            od::array array;
            SIMDJSON_TRY(value.get_array().get(array));
            return rewrite_array(array, depth + 1);
        }
        case od::json_type::object: {
            od::object object;
            SIMDJSON_TRY(value.get_object().get(object));
            return rewrite_object(object, depth + 1);
        }
        case od::json_type::string: {
            std::string_view text;
            SIMDJSON_TRY(value.get_string().get(text));
            write_string(out_, text);
            return simdjson::SUCCESS;
        }
        default: return write_atom(type, value.raw_json_token());
        }
    }

    error_code rewrite_array(od::array &array, std::size_t depth)
    {
        if (depth > kMaxDepth)
            return simdjson::DEPTH_ERROR;
        out_ += '[';
        bool first = true;
        for (simdjson::simdjson_result<od::value> element : array) {
            od::value value;
            SIMDJSON_TRY(element.get(value));
            if (!first)
                out_ += ',';
            first = false;
            SIMDJSON_TRY(rewrite_value(value, depth));
        }
        out_ += ']';
        return simdjson::SUCCESS;
    }

    error_code rewrite_object(od::object &object, std::size_t depth)
    {
        if (depth > kMaxDepth)
            return simdjson::DEPTH_ERROR;
        out_ += '{';
        bool first = true;
        for (simdjson::simdjson_result<od::field> member : object) {
            od::field field;
            SIMDJSON_TRY(std::move(member).get(field));
            std::string_view key;
            SIMDJSON_TRY(field.unescaped_key().get(key));
            if (!first)
                out_ += ',';
            first = false;
            write_string(out_, key);
            out_ += ':';
            SIMDJSON_TRY(rewrite_value(field.value(), depth));
        }
        out_ += '}';
        return simdjson::SUCCESS;
    }

    error_code write_atom(od::json_type type, std::string_view token)
    {
        std::string_view atom = trim_trailing_space(token);
        SIMDJSON_TRY(check_atom(type, atom));
        out_ += atom;
        return simdjson::SUCCESS;
    }

    std::string &out_;
};

// Parser and padded input buffer reused by each thread, so that rewriting a
// small document allocates nothing once the thread has warmed up.
struct Scratch {
    od::parser parser;
    std::string padded;

    std::string_view load(std::string_view text)
    {
        padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
        // An empty view may have no data at all, and memcpy takes no null
        // pointer even for zero bytes.
        if (!text.empty())
            std::memcpy(padded.data(), text.data(), text.size());
        std::memset(padded.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
        return std::string_view(padded.data(), text.size());
    }

    void release_if_large()
    {
        if (padded.capacity() <= kRetainedCapacity)
            return;
        padded = std::string();
        parser = od::parser();
    }
};

error_code rewrite_into(Scratch &scratch, std::string_view text, std::string &out)
{
    std::string_view input = scratch.load(text);
    od::document doc;
    SIMDJSON_TRY(scratch.parser.iterate(input, scratch.padded.size()).get(doc));
    return CompactRewriter(out).rewrite_document(doc, input);
}

}  // namespace

bool rewrite_compact(std::string_view text, std::string &out, std::string &error)
{
    thread_local Scratch scratch;
    const std::size_t original_size = out.size();
    error_code code = rewrite_into(scratch, text, out);
    scratch.release_if_large();
    if (code == simdjson::SUCCESS)
        return true;
    out.resize(original_size);
    error = "invalid JSON: ";
    error += simdjson::error_message(code);
    return false;
}

template void write_string(std::string &, std::string_view);
template void write_string(RawOut &, std::string_view);
template void write_optional_string(std::string &, std::optional<std::string_view>);
template void write_optional_string(RawOut &, std::optional<std::string_view>);
template void write_f64(std::string &, double);
template void write_f64(RawOut &, double);

}  // namespace tavi::json

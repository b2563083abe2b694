// libFuzzer target for json::rewrite_compact. Beyond not crashing, every
// input must satisfy:
// - refused: the output is left as it was, the error says why, and simdjson's
//   DOM parser refuses the input too (so nothing valid is refused);
// - accepted: the output is compact (simdjson::minify leaves it unchanged),
//   every number in it is JSON number text, rewriting it again gives it back
//   unchanged, and the DOM parser reads input and output as the same value.
//   The DOM parser refuses numbers beyond 64-bit integers and doubles, which
//   the rewriter keeps as text: then input and output must both be refused
//   for that alone, and the output with its numbers zeroed must be read.
#include "utils/json.hpp"

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tavi::json::rewrite_compact;

// The rewriter appends: what is already in the output must stay.
const std::string kPrefix = "prefix|";

[[noreturn]] void fail(const char *what, std::string_view input, std::string_view detail)
{
    std::fprintf(stderr, "\n*** json_rewrite_fuzzer: %s\ninput (%zu bytes): %.*s\ndetail: %.*s\n", what,
                 input.size(), static_cast<int>(input.size()), input.data(), static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

// What simdjson's DOM parser makes of `json`: its error, or the value
// written back out (numbers as values, strings decoded and re-escaped).
struct DomReading {
    simdjson::error_code error;
    std::string value;
};

DomReading dom_read(std::string_view json)
{
    static simdjson::dom::parser parser;
    simdjson::dom::element element;
    simdjson::error_code error = parser.parse(json.data(), json.size()).get(element);
    if (error)
        return {error, {}};
    return {error, simdjson::to_string(element)};
}

bool is_compact(std::string_view json)
{
    std::string minified(json.size(), '\0');
    std::size_t size = 0;
    if (simdjson::minify(json.data(), json.size(), minified.data(), size) != simdjson::SUCCESS)
        return false;
    return std::string_view(minified.data(), size) == json;
}

// The number tokens of compact JSON (no whitespace between tokens), found by
// skipping strings; also returns the text with every number replaced by 0.
struct Numbers {
    std::vector<std::string_view> tokens;
    std::string zeroed;
};

Numbers find_numbers(std::string_view json)
{
    Numbers numbers;
    for (std::size_t i = 0; i < json.size();) {
        char c = json[i];
        if (c == '"') {
            std::size_t end = i + 1;
            while (end < json.size() && json[end] != '"')
                end += json[end] == '\\' ? 2 : 1;
            numbers.zeroed.append(json.substr(i, end + 1 - i));
            i = end + 1;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = json.find_first_not_of("0123456789+-.eE", i);
            if (end == std::string_view::npos)
                end = json.size();
            numbers.tokens.push_back(json.substr(i, end - i));
            numbers.zeroed += '0';
            i = end;
        } else {
            numbers.zeroed += c;
            ++i;
        }
    }
    return numbers;
}

// JSON's number grammar, -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, as
// a state machine written independently of the rewriter's own check
// (std::regex would recurse once per character of a long number).
bool is_json_number(std::string_view text)
{
    enum State { START, MINUS, ZERO, INTEGER, POINT, FRACTION, E, E_SIGN, EXPONENT, REFUSED };
    State state = START;
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool exponent = c == 'e' || c == 'E';
        switch (state) {
        case START: state = c == '-' ? MINUS : c == '0' ? ZERO : digit ? INTEGER : REFUSED; break;
        case MINUS: state = c == '0' ? ZERO : digit ? INTEGER : REFUSED; break;
        case ZERO: state = c == '.' ? POINT : exponent ? E : REFUSED; break;
        case INTEGER: state = digit ? INTEGER : c == '.' ? POINT : exponent ? E : REFUSED; break;
        case POINT: state = digit ? FRACTION : REFUSED; break;
        case FRACTION: state = digit ? FRACTION : exponent ? E : REFUSED; break;
        case E: state = c == '+' || c == '-' ? E_SIGN : digit ? EXPONENT : REFUSED; break;
        case E_SIGN:
        case EXPONENT: state = digit ? EXPONENT : REFUSED; break;
        case REFUSED: return false;
        }
    }
    return state == ZERO || state == INTEGER || state == FRACTION || state == EXPONENT;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    std::string out = kPrefix;
    std::string error;
    const bool accepted = rewrite_compact(input, out, error);

    if (!accepted) {
        if (out != kPrefix)
            fail("a refused input changed the output", input, out);
        if (error.rfind("invalid JSON: ", 0) != 0 || error.size() == std::string_view("invalid JSON: ").size())
            fail("a refusal without its reason", input, error);
        if (dom_read(input).error == simdjson::SUCCESS)
            fail("refused a document that simdjson's DOM parser reads", input, error);
        return 0;
    }

    if (out.compare(0, kPrefix.size(), kPrefix) != 0)
        fail("the output's earlier content was changed", input, out);
    const std::string_view compact = std::string_view(out).substr(kPrefix.size());
    if (!is_compact(compact))
        fail("the output is not compact", input, compact);

    const Numbers numbers = find_numbers(compact);
    for (std::string_view number : numbers.tokens) {
        if (!is_json_number(number))
            fail("a number in the output is not JSON number text", input, number);
    }

    std::string again;
    if (!rewrite_compact(compact, again, error))
        fail("the output is refused when rewritten", input, error);
    if (again != compact)
        fail("rewriting the output changes it", input, again);

    const DomReading before = dom_read(input);
    const DomReading after = dom_read(compact);
    if (before.error != after.error || before.value != after.value)
        fail("the DOM parser reads input and output differently", input, compact);
    if (before.error == simdjson::NUMBER_ERROR) {
        const DomReading zeroed = dom_read(numbers.zeroed);
        if (zeroed.error != simdjson::SUCCESS)
            fail("accepted a document the DOM parser refuses for more than its numbers", input,
                 simdjson::error_message(zeroed.error));
    } else if (before.error != simdjson::SUCCESS) {
        fail("accepted a document the DOM parser refuses", input, simdjson::error_message(before.error));
    }
    return 0;
}

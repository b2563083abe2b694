/*
 * Checks the JSON writers and the compacting rewriter against tables of expected text, and against
 * simdjson and strtod as independent readers. Many cases start from an output that already holds
 * some text, so a function that replaced it instead of appending would fail. Valid input must come
 * out without its whitespace but with key order, duplicate keys and number spelling kept, while
 * refused input must leave the output as it was and give a message. The random tests use fixed
 * seeds, so a failing case comes back on the next run.
 */
#include "utils/json.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tavi::json::rewrite_compact;
using tavi::json::write_f64;
using tavi::json::write_string;

using namespace std::string_literals;

// Every writer appends: each case starts from this and must keep it.
const std::string prefix = "prefix|";

// Names a case after its own name field, so a failure reads
// Table/JsonStringEscaping.EscapesOnlyWhatJsonRequires/tab instead of ending in a bare index.
// GoogleTest needs the names within one table to be unique and made of letters, digits and
// underscores.
template <class Case>
std::string case_name(const testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

// The canonical text of a value as simdjson's DOM parser reads it: an
// independent reader to compare inputs and outputs with.
std::string dom_text(const std::string &json)
{
    // The element points into memory the parser owns, so the parser has to live until to_string
    // has run.
    simdjson::dom::parser parser;
    simdjson::dom::element element;
    simdjson::error_code error = parser.parse(json).get(element);
    // A parse error becomes text too, so callers compare plain strings and the message shows up in
    // the failure output.
    if (error)
        return "<error: "s + simdjson::error_message(error) + ">";
    return simdjson::to_string(element);
}

// --- write_string ---------------------------------------------------------

struct StringCase {
    const char *name;
    std::string text;
    // The whole JSON string, including its surrounding quotation marks.
    std::string expected;
};

class JsonStringEscaping : public testing::TestWithParam<StringCase> {};

TEST_P(JsonStringEscaping, EscapesOnlyWhatJsonRequires)
{
    std::string out = prefix;
    write_string(out, GetParam().text);
    EXPECT_EQ(out, prefix + GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, JsonStringEscaping, testing::Values(
    StringCase{"empty", "", R"("")"},
    StringCase{"plain", "hello world", R"("hello world")"},
    StringCase{"quotation_mark", R"(say "hi")", R"("say \"hi\"")"},
    StringCase{"reverse_solidus", R"(C:\dir)", R"("C:\\dir")"},
    StringCase{"backspace", "a\bb", R"("a\bb")"},
    StringCase{"tab", "a\tb", R"("a\tb")"},
    StringCase{"line_feed", "a\nb", R"("a\nb")"},
    StringCase{"form_feed", "a\fb", R"("a\fb")"},
    StringCase{"carriage_return", "a\rb", R"("a\rb")"},
    StringCase{"nul", "a\0b"s, R"("a\u0000b")"},
    StringCase{"other_controls_lower_case_hex", "\x01\x0b\x1a\x1f", R"("\u0001\u000b\u001a\u001f")"},
    StringCase{"solidus_unchanged", "a/b", R"("a/b")"},
    StringCase{"delete_unchanged", "a\x7f", "\"a\x7f\""},
    StringCase{"non_ascii_unchanged", "é € 😀", "\"é € 😀\""},
    StringCase{"escapes_at_both_ends", "\"middle\\", R"("\"middle\\")"},
    StringCase{"runs_between_escapes", "ab\ncd\"ef\x01gh", R"("ab\ncd\"ef\u0001gh")"},
    StringCase{"escapes_after_long_runs", "a run longer than a word\"éééééééé\\ then\x1f",
               R"("a run longer than a word\"éééééééé\\ then\u001f")"}),
    case_name<StringCase>);

// Texts are read a word at a time, the last bytes of one as its last word:
// one character to escape, at every place of texts of every length around
// a few words, is escaped where it stands.
TEST(JsonWriteString, AnEscapeIsFoundWhereverItStands)
{
    // This gives 1 + 2 + ... + 40 = 820 pairs of size and place, each tried with four characters:
    // 3280 texts.
    for (std::size_t size = 1; size <= 40; ++size) {
        for (std::size_t at = 0; at < size; ++at) {
            // The list's element type is deduced from the first pair alone, so that one is spelled
            // out and the others may be bare braces. The escapes differ in length, two characters
            // or six, so the text after them shifts by different amounts.
            for (auto [c, escaped] : {std::pair{'"', R"(\")"}, {'\\', R"(\\)"}, {'\n', R"(\n)"}, {'\x1f', R"(\u001f)"}}) {
                std::string text(size, 'a');
                text[at] = c;
                std::string out;
                write_string(out, text);
                // For size 3, place 1 and a line feed this expects one "a", the escape, and 3 - 1
                // - 1 = 1 more "a" between the quotation marks.
                EXPECT_EQ(out, "\"" + std::string(at, 'a') + escaped + std::string(size - at - 1, 'a') + "\"")
                    << "size " << size << ", at " << at;
            }
        }
    }
}

TEST(JsonWriteString, EveryCharacterReadsBackUnchanged)
{
    // Holds the 128 ASCII characters, the zero byte among them, then characters of two, three and
    // four bytes in UTF-8: 137 bytes in all.
    std::string text;
    for (int c = 0; c < 0x80; ++c)
        text += static_cast<char>(c);
    text += "é€😀";
    std::string out;
    write_string(out, text);
    simdjson::dom::parser parser;
    // A view into the parser's memory, so the parser must still be alive when it is compared.
    std::string_view decoded;
    ASSERT_EQ(parser.parse(out).get(decoded), simdjson::SUCCESS) << out;
    EXPECT_EQ(decoded, text);
}

// --- write_f64 ------------------------------------------------------------

struct FloatCase {
    const char *name;
    double value;
    std::string expected;
};

class JsonFloatText : public testing::TestWithParam<FloatCase> {};

TEST_P(JsonFloatText, WritesShortestFloatText)
{
    std::string out = prefix;
    write_f64(out, GetParam().value);
    EXPECT_EQ(out, prefix + GetParam().expected);
}

constexpr double inf = std::numeric_limits<double>::infinity();

// Finite values are expected in the shorter of fixed and exponent notation, and whole numbers in
// fixed notation get ".0" so that they still read as floats. 1.2345678901234568e+20 takes 22
// characters with its exponent but 21 as plain digits, so the digits win; 1e22 is far shorter with
// its exponent. JSON has no NaN or infinity, so these become null.
INSTANTIATE_TEST_SUITE_P(Table, JsonFloatText, testing::Values(
    FloatCase{"timestamp_whole", 1734271234.0, "1734271234.0"},
    FloatCase{"timestamp_half", 1734271234.5, "1734271234.5"},
    FloatCase{"zero", 0.0, "0.0"},
    FloatCase{"negative_zero", -0.0, "-0.0"},
    FloatCase{"negative_whole", -3.0, "-3.0"},
    FloatCase{"hundred", 100.0, "100.0"},
    FloatCase{"one_and_a_half", 1.5, "1.5"},
    FloatCase{"one_tenth", 0.1, "0.1"},
    FloatCase{"large_power_of_ten", 1e22, "1e+22"},
    FloatCase{"large_whole_in_fixed_form", 1.2345678901234568e+20, "123456789012345683968.0"},
    FloatCase{"largest", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    FloatCase{"small", 1e-7, "1e-07"},
    FloatCase{"smallest_subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
    FloatCase{"nan", std::numeric_limits<double>::quiet_NaN(), "null"},
    FloatCase{"positive_infinity", inf, "null"},
    FloatCase{"negative_infinity", -inf, "null"}),
    case_name<FloatCase>);

TEST(JsonWriteF64, RandomDoublesReadBackExactly)
{
    // The engine's sequence for a given seed is fixed by the C++ standard, so each run tests the
    // same values.
    std::mt19937_64 random(20241215);
    for (int i = 0; i < 20000; ++i) {
        // Random bits, unlike random numbers from a range, reach all exponents, subnormals
        // included. About one pattern in 2048 is a NaN or an infinity; these are skipped, as their
        // text is null and does not read back.
        double value = std::bit_cast<double>(random());
        if (!std::isfinite(value))
            continue;
        std::string text;
        write_f64(text, value);
        // Without a point or an exponent a JSON reader could take the text for an integer.
        ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
        char *end = nullptr;
        double back = std::strtod(text.c_str(), &end);
        // strtod stops at the first character it can't use, so the end pointer shows whether the
        // whole text was one number.
        ASSERT_EQ(end, text.c_str() + text.size()) << text;
        // Comparing bits tells -0.0 from 0.0, which == would call equal.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
    }
}

// --- rewrite_compact: valid input -----------------------------------------

struct RewriteCase {
    const char *name;
    std::string input;
    // Also the input of IsIdempotent, so it must be valid, compact JSON itself.
    std::string expected;
};

class JsonRewrite : public testing::TestWithParam<RewriteCase> {};

TEST_P(JsonRewrite, WritesTheCompactForm)
{
    std::string out = prefix;
    std::string error;
    ASSERT_TRUE(rewrite_compact(GetParam().input, out, error)) << error;
    EXPECT_EQ(out, prefix + GetParam().expected);
}

// Rewriting what was written gives it back unchanged.
TEST_P(JsonRewrite, IsIdempotent)
{
    std::string out;
    std::string error;
    ASSERT_TRUE(rewrite_compact(GetParam().expected, out, error)) << error;
    EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, JsonRewrite, testing::Values(
    RewriteCase{"all_whitespace_dropped", " \t\n\r{ \"a\" :\t[ 1 ,\n2 ] ,\r\"b\"\n: { } } \r\n\t",
                R"({"a":[1,2],"b":{}})"},
    RewriteCase{"key_order_kept", R"({"b": 1, "a": 2, "c": 3})", R"({"b":1,"a":2,"c":3})"},
    RewriteCase{"duplicate_keys_kept", R"({"a": 1, "b": 0, "a": 2})", R"({"a":1,"b":0,"a":2})"},
    RewriteCase{"number_text_kept",
                "[1.0, 1e5, 1E+05, 2e-3, -0, -0.0, 12345678901234567890123456789, 0.10000000000000000001 ]",
                "[1.0,1e5,1E+05,2e-3,-0,-0.0,12345678901234567890123456789,0.10000000000000000001]"},
    RewriteCase{"number_before_closer", R"({"a": 1 })", R"({"a":1})"},
    RewriteCase{"literals", "[ true , false , null ]", "[true,false,null]"},
    RewriteCase{"escapes_re_escaped", R"(["\u00e9\/\u001F\u0041", "\"\\\b\f\n\r\t"])",
                "[\"é/\\u001fA\",\"\\\"\\\\\\b\\f\\n\\r\\t\"]"},
    RewriteCase{"surrogate_pair_to_utf8", R"("\ud83d\ude00")", "\"😀\""},
    RewriteCase{"raw_utf8_kept", "\"é € 😀\x7f\"", "\"é € 😀\x7f\""},
    RewriteCase{"key_escapes", R"({"\u0041\n\/": 1})", R"({"A\n/":1})"},
    RewriteCase{"nested", R"([ [1, [2, [ ]]], {"a": {"b": {"c": [{}]}}} ])", R"([[1,[2,[]]],{"a":{"b":{"c":[{}]}}}])"},
    RewriteCase{"empty_object", " { } ", "{}"},
    RewriteCase{"empty_array", " [ ] ", "[]"},
    RewriteCase{"top_level_number", " 42\n", "42"},
    RewriteCase{"top_level_exponent", "-0.5E-3", "-0.5E-3"},
    RewriteCase{"top_level_string", " \"a b\" ", R"("a b")"},
    RewriteCase{"top_level_true", "true", "true"},
    RewriteCase{"top_level_false", " false ", "false"},
    RewriteCase{"top_level_null", "null\n", "null"}),
    case_name<RewriteCase>);

// Nested arrays and objects, `depth` deep.
std::string nested(std::size_t depth)
{
    // Even levels are arrays and odd ones objects, so a depth of 2 gives [{"k":0}]. The 0 in the
    // middle is needed because an object's key must have a value.
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += i % 2 ? R"({"k":)" : "[";
    text += '0';
    // Closes from the innermost level outwards. Testing before decrementing lets the unsigned
    // index reach 0 and stop without wrapping.
    for (std::size_t i = depth; i-- > 0;)
        text += i % 2 ? '}' : ']';
    return text;
}

TEST(JsonRewriteCompact, DeepNestingWorksUpToALimit)
{
    // The generated text has no whitespace, so it must come back unchanged. The exact limit is
    // left open: 500 levels must work and 100000 must be refused.
    std::string deep = nested(500);
    std::string out;
    std::string error;
    ASSERT_TRUE(rewrite_compact(deep, out, error)) << error;
    EXPECT_EQ(out, deep);

    // The first call filled the output, so it is set back before checking that a refusal leaves it
    // alone.
    out = prefix;
    EXPECT_FALSE(rewrite_compact(nested(100000), out, error));
    EXPECT_NE(error.find("deep"), std::string::npos) << error;
    EXPECT_EQ(out, prefix);
}

// Random documents with random spacing, escapes and number forms: the
// rewritten text reads as the same value, and rewriting it again changes
// nothing.
class RandomDocument {
public:
    explicit RandomDocument(unsigned seed) : random_(seed) {}

    std::string value(int depth = 0)
    {
        // From depth 4 on the choice is among scalars only, which ends the recursion: at most four
        // containers lie inside each other.
        switch (pick(depth < 4 ? 5 : 3)) {
        case 0: return number();
        case 1: return string();
        case 2: return std::vector<std::string>{"true", "false", "null"}[pick(3)];
        case 3: return container('[', ']', depth);
        default: return container('{', '}', depth);
        }
    }

private:
    // Returns 0 to n - 1; n must not be 0. The remainder is used directly because the results of
    // the standard distributions may differ between libraries.
    std::size_t pick(std::size_t n) { return random_() % n; }

    std::string space()
    {
        // The empty string is listed twice, so two picks in seven give no space at all.
        static const char *const kinds[] = {"", "", " ", "\t", "\n", "\r", " \n  "};
        return kinds[pick(std::size(kinds))];
    }

    std::string digits(std::size_t max)
    {
        std::string text;
        // At least one digit, at most max, because JSON allows neither an empty fraction nor an
        // empty exponent.
        for (std::size_t n = 1 + pick(max); n > 0; --n)
            text += static_cast<char>('0' + pick(10));
        return text;
    }

    std::string number()
    {
        std::string text = pick(2) ? "-" : "";
        // JSON forbids leading zeros, so the integer part is a lone 0 or starts with 1 to 9,
        // followed by 1 to 12 more digits.
        text += pick(3) ? std::to_string(1 + pick(9)) + digits(12) : "0";
        if (pick(2)) {
            text += '.';
            text += digits(6);
        }
        // One number in three gets an exponent, of two digits at most. With up to 13 digits before
        // it the value stays below 1e112, well within the range of a double, so simdjson can read
        // it.
        if (pick(3) == 0)
            text += std::string(pick(2) ? "e" : "E") + std::vector<std::string>{"", "+", "-"}[pick(3)] + digits(2);
        return text;
    }

    std::string string()
    {
        // Each piece is valid inside a JSON string by itself, so they can be joined in any order.
        // The surrogate pair is a single piece, as either half alone would make the document
        // invalid.
        static const char *const pieces[] = {
            "a", "xyz", "é", "😀", "/", "\\/", "\\\"", "\\\\", "\\n", "\\t", "\\b", "\\f", "\\r",
            "\\u0000", "\\u001F", "\\u007f", "\\u00e9", "\\ud83d\\ude00", "\x7f",
        };
        std::string text = "\"";
        for (std::size_t n = pick(6); n > 0; --n)
            text += pieces[pick(std::size(pieces))];
        return text + "\"";
    }

    std::string container(char open, char close, int depth)
    {
        std::string text(1, open);
        // Zero to three entries; with none, the space before the closer still gives forms such as
        // "[ ]". Object keys are drawn independently, so they may repeat.
        std::size_t count = pick(4);
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0)
                text += space() + ",";
            text += space();
            if (open == '{')
                text += string() + space() + ":" + space();
            text += value(depth + 1);
        }
        return text + space() + close;
    }

    // Each pick advances this state, so a document depends on the seed and on all the picks made
    // before it.
    std::mt19937 random_;
};

TEST(JsonRewriteCompact, RandomDocumentsKeepTheirValueAndAreIdempotent)
{
    RandomDocument documents(7);
    for (int i = 0; i < 2000; ++i) {
        // The space and the line feed make sure that whitespace around the outermost value is
        // covered too.
        std::string input = " ";
        input += documents.value();
        input += '\n';
        std::string once;
        std::string error;
        ASSERT_TRUE(rewrite_compact(input, once, error)) << error << "\n" << input;
        // Compares the values as simdjson reads them, since the text itself changes: spaces go and
        // escapes are rewritten.
        EXPECT_EQ(dom_text(once), dom_text(input)) << input;
        std::string twice;
        ASSERT_TRUE(rewrite_compact(once, twice, error)) << error << "\n" << once;
        ASSERT_EQ(twice, once) << input;
    }
}

// --- rewrite_compact: invalid input ---------------------------------------

// A default view has no data at all, not even an empty string's: nothing may
// be read through its null pointer (UBSan, in the sanitizer pass, sees it).
TEST(JsonRewriteCompact, RefusesAViewWithoutData)
{
    std::string out = prefix;
    std::string error;
    EXPECT_FALSE(rewrite_compact(std::string_view(), out, error));
    EXPECT_EQ(error.rfind("invalid JSON: ", 0), 0u) << error;
    EXPECT_EQ(out, prefix);
}

struct InvalidCase {
    const char *name;
    // A std::string rather than a C string, so that inputs may contain zero bytes.
    std::string input;
};

class JsonRewriteRejects : public testing::TestWithParam<InvalidCase> {};

TEST_P(JsonRewriteRejects, LeavingOutputUnchanged)
{
    std::string out = prefix;
    std::string error;
    EXPECT_FALSE(rewrite_compact(GetParam().input, out, error));
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the prefix; the next check asks for a reason after it.
    EXPECT_EQ(error.rfind("invalid JSON: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("invalid JSON: ").size());
    EXPECT_EQ(out, prefix);
}

// The control character's literal is split before the b because a hex escape takes as many hex
// digits as follow, so \x01b would be one character. The cases with zero bytes use the s suffix to
// keep what comes after them. Several cases hold one whole value followed by something else, which
// checks that reading does not stop after the first value.
INSTANTIATE_TEST_SUITE_P(Table, JsonRewriteRejects, testing::Values(
    InvalidCase{"empty", ""},
    InvalidCase{"whitespace_only", " \t\r\n"},
    InvalidCase{"trailing_word", "{} x"},
    InvalidCase{"two_numbers", "1 2"},
    InvalidCase{"two_strings", R"("a" "b")"},
    InvalidCase{"literal_then_more", "true false"},
    InvalidCase{"extra_closer", "[1]]"},
    InvalidCase{"extra_closer_after_space", R"({"a":1} })"},
    InvalidCase{"lone_closer", "]"},
    InvalidCase{"truncated_object", R"({"a":)"},
    InvalidCase{"truncated_array", "[1,"},
    InvalidCase{"unclosed_nesting", "[[[]"},
    InvalidCase{"unclosed_string", R"("abc)"},
    InvalidCase{"mismatched_closer", "[1}"},
    InvalidCase{"missing_comma", "[1 2]"},
    InvalidCase{"trailing_comma_array", "[1,]"},
    InvalidCase{"trailing_comma_object", R"({"a":1,})"},
    InvalidCase{"leading_comma", "[,1]"},
    InvalidCase{"missing_colon", R"({"a" 1})"},
    InvalidCase{"non_string_key", "{1:2}"},
    InvalidCase{"colon_in_array", R"(["a":1])"},
    InvalidCase{"invalid_utf8_in_string", "\"\xff\""},
    InvalidCase{"invalid_utf8_outside_string", "[1,\xc3]"},
    InvalidCase{"overlong_utf8", "\"\xc0\xaf\""},
    InvalidCase{"utf8_encoded_surrogate", "\"\xed\xa0\x80\""},
    InvalidCase{"raw_control_in_string", "\"a\x01" "b\""},
    InvalidCase{"raw_nul_in_string", "\"a\0b\""s},
    InvalidCase{"raw_newline_in_string", "\"a\nb\""},
    InvalidCase{"nul_after_value", "1\0"s},
    InvalidCase{"lone_high_surrogate", R"("\ud800")"},
    InvalidCase{"lone_low_surrogate", R"("\udc00")"},
    InvalidCase{"bad_escape", R"("\x")"},
    InvalidCase{"short_unicode_escape", R"("\u12")"},
    InvalidCase{"bad_escape_in_key", R"({"\q":1})"},
    InvalidCase{"leading_zero", "01"},
    InvalidCase{"negative_leading_zero", "[-01]"},
    InvalidCase{"no_fraction_digits", "1."},
    InvalidCase{"no_exponent_digits", "[1e]"},
    InvalidCase{"no_integer_digits", ".5"},
    InvalidCase{"plus_sign", "+1"},
    InvalidCase{"minus_alone", "[-]"},
    InvalidCase{"hex_number", "0x10"},
    InvalidCase{"letters_after_number", "[1x]"},
    InvalidCase{"nan", "NaN"},
    InvalidCase{"infinity", "[Infinity]"},
    InvalidCase{"single_quotes", "['a']"},
    InvalidCase{"block_comment", "/* c */ 1"},
    InvalidCase{"line_comment", "[1] // c"},
    InvalidCase{"short_literal", "[tru]"},
    InvalidCase{"long_literal", "nulll"},
    InvalidCase{"capitalised_literal", "True"},
    InvalidCase{"vertical_tab_is_not_space", "[\v1]"}),
    case_name<InvalidCase>);

// --- keys ------------------------------------------------------------------

// A key made at compile time is what write_key makes of it when running,
// after a comma for every entry but the first.
TEST(JsonKeys, CompiledKeysAreTheirStrings)
{
    // The comma is put in before write_key runs, so next_key has to equal a comma with write_key's
    // text after it.
    auto expect_same = [](std::string_view compiled, std::string_view name, bool after_entry) {
        std::string written = after_entry ? "," : "";
        tavi::json::write_key(written, name);
        EXPECT_EQ(compiled, written) << name;
    };
    // Each key is a temporary that lives until the end of the full expression, so its view stays
    // valid during the call.
    expect_same(tavi::json::key("").view(), "", false);
    expect_same(tavi::json::key("path").view(), "path", false);
    expect_same(tavi::json::next_key("path").view(), "path", true);
    expect_same(tavi::json::next_key("user_code_call_site").view(), "user_code_call_site", true);
}

}  // namespace

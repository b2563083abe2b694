/*
 * Encodes code units of 1, 2 or 4 bytes as UTF-8 and cuts texts to a limit in characters and one
 * in bytes. cut_text first measures with width what fits, then weighs the ending against the rest,
 * and only then has append_utf8 write. So width and append_code_point must agree on the length of
 * every code point, or the charge would differ from the bytes written.
 */
#include "utils/text_cut.hpp"

#include <algorithm>

namespace tavi {

namespace {

constexpr char32_t replacement_character = 0xFFFD;

bool is_surrogate(char32_t code_point) { return code_point >= 0xD800 && code_point <= 0xDFFF; }

// A surrogate takes the three bytes of U+FFFD.
int width(char32_t code_point)
{
    if (code_point < 0x80)
        return 1;
    if (code_point < 0x800)
        return 2;
    return code_point < 0x10000 ? 3 : 4;
}

void append_code_point(std::string &out, char32_t code_point)
{
    auto byte = [](char32_t bits) { return static_cast<char>(bits); };
    switch (width(code_point)) {
    case 1: out += byte(code_point); break;
    case 2:
        out += byte(0xC0 | (code_point >> 6));
        out += byte(0x80 | (code_point & 0x3F));
        break;
    // U+20AC, for example, becomes E2 82 AC.
    case 3:
        out += byte(0xE0 | (code_point >> 12));
        out += byte(0x80 | ((code_point >> 6) & 0x3F));
        out += byte(0x80 | (code_point & 0x3F));
        break;
    default:
        out += byte(0xF0 | (code_point >> 18));
        out += byte(0x80 | ((code_point >> 12) & 0x3F));
        out += byte(0x80 | ((code_point >> 6) & 0x3F));
        out += byte(0x80 | (code_point & 0x3F));
    }
}

std::string more_characters(std::int64_t count)
{
    return "...<" + std::to_string(count) + " more characters>";
}

}  // namespace

template <class Unit>
bool append_utf8(std::span<const Unit> text, std::string &out)
{
    bool replaced = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if constexpr (sizeof(Unit) == 1) {
            // Runs of ASCII, nearly all there is, are copied whole.
            std::size_t run = i;
            while (run < text.size() && text[run] < 0x80)
                ++run;
            out.append(reinterpret_cast<const char *>(text.data() + i), run - i);
            i = run;
            // The run stops at a unit of 0x80 or above, which is encoded below; a text that ends
            // in ASCII has no such unit to read.
            if (i == text.size())
                break;
        }
        char32_t code_point = text[i];
        if (is_surrogate(code_point)) {
            code_point = replacement_character;
            replaced = true;
        }
        append_code_point(out, code_point);
    }
    return replaced;
}

template <class Unit>
std::int64_t utf8_size(std::span<const Unit> text)
{
    std::int64_t size = 0;
    for (Unit unit : text)
        size += width(unit);
    return size;
}

template <class Unit>
CutText cut_text(std::span<const Unit> text, std::int64_t max_chars, std::int64_t bytes_left, std::string &out)
{
    const auto length = static_cast<std::int64_t>(text.size());
    const std::int64_t left = std::max<std::int64_t>(bytes_left, 0);
    // The code points that fit, and the bytes charged for them: all of
    // `left` when the next one fits only in part.
    const std::int64_t window = std::min({max_chars, left, length});
    std::int64_t kept = 0;
    std::int64_t charged = 0;
    // A code point takes at least one byte, so the window never needs more than `left` of them,
    // however long the text is. With 4 bytes left, a text of three-byte characters keeps one and
    // is charged 4.
    for (; kept < window; ++kept) {
        int bytes = width(text[static_cast<std::size_t>(kept)]);
        if (charged + bytes > left) {
            charged = left;
            break;
        }
        charged += bytes;
    }
    const std::int64_t more = length - kept;
    std::string ending = more > 0 ? more_characters(more) : std::string();
    const auto ending_size = static_cast<std::int64_t>(ending.size());
    // Each character left out has at least one uncharged byte, so with more of them than the
    // ending has bytes, the cut surely pays and the full count is skipped. For 100 ASCII
    // characters cut at 80, the ending takes 23 bytes and saves 20: the text stays whole and is
    // charged 100, even if that exceeds `left`.
    if (more > 0 && more <= ending_size) {
        std::int64_t whole = utf8_size(text);
        if (whole - charged <= ending_size) {
            kept = length;
            charged = whole;
            ending.clear();
        }
    }
    bool replaced = append_utf8(text.first(static_cast<std::size_t>(kept)), out);
    out += ending;
    return {charged, kept == length && !replaced};
}

// The templates are defined in this source, so other sources can link only to the unit types
// instantiated here.
#define TAVI_TEXT_CUT_FOR(Unit)                                                                               \
    template bool append_utf8<Unit>(std::span<const Unit>, std::string &);                                   \
    template std::int64_t utf8_size<Unit>(std::span<const Unit>);                                            \
    template CutText cut_text<Unit>(std::span<const Unit>, std::int64_t, std::int64_t, std::string &);

TAVI_TEXT_CUT_FOR(std::uint8_t)
TAVI_TEXT_CUT_FOR(std::uint16_t)
TAVI_TEXT_CUT_FOR(std::uint32_t)

#undef TAVI_TEXT_CUT_FOR

}  // namespace tavi

// Reading MessagePack items off the front of bytes, by their lead byte: the
// readings of stored trace documents (utils/document_digest, utils/trace_index)
// share it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "utils/msgpack_check.hpp"

namespace tavi {

// Reads MessagePack items off the front of a document; any read that does
// not find what it expects makes the reader fail for good, and the document
// is left to the Python reader, which says why it does not decode.
class MsgpackReader {
public:
    explicit MsgpackReader(std::string_view bytes) noexcept : rest_(bytes) {}
    bool failed() const noexcept { return failed_; }
    const char *at() const noexcept { return rest_.data(); }

    std::optional<std::uint32_t> map_header() { return header(0x80, 0xde, 0xdf); }
    std::optional<std::uint32_t> array_header() { return header(0x90, 0xdc, 0xdd); }

    // A str item; none (and nothing read) for any other item.
    std::optional<std::string_view> str()
    {
        if (rest_.empty())
            return fail<std::string_view>();
        const auto lead = static_cast<unsigned char>(rest_[0]);
        std::size_t size = 0, skip = 1;
        if ((lead & 0xe0) == 0xa0)
            size = lead & 0x1f;
        else if (lead == 0xd9 || lead == 0xda || lead == 0xdb) {
            skip += lead == 0xd9 ? 1 : lead == 0xda ? 2 : 4;
            if (!big_endian(1, skip - 1, size))
                return fail<std::string_view>();
        }
        else
            return std::nullopt;
        if (rest_.size() < skip + size)
            return fail<std::string_view>();
        std::string_view text = rest_.substr(skip, size);
        rest_.remove_prefix(skip + size);
        return text;
    }

    // A number as Python's isinstance(value, (int, float)) takes one: an
    // int, a float, or (with `bools`) true or false; none for anything else.
    // The item is read either way.
    std::optional<double> number(bool bools)
    {
        std::string_view item = skip();
        if (item.empty())
            return std::nullopt;
        const auto lead = static_cast<unsigned char>(item[0]);
        std::uint64_t bits = 0;
        if (lead <= 0x7f)
            return lead;
        if (lead >= 0xe0)
            return static_cast<std::int8_t>(lead);
        if (bools && (lead == 0xc2 || lead == 0xc3))
            return lead == 0xc3;
        if (lead == 0xcb && item.size() == 9) {
            read_be(item.data() + 1, 8, bits);
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        if (lead == 0xca && item.size() == 5) {
            read_be(item.data() + 1, 4, bits);
            float single;
            auto word = static_cast<std::uint32_t>(bits);
            std::memcpy(&single, &word, sizeof single);
            return single;
        }
        if (lead >= 0xcc && lead <= 0xcf) {
            read_be(item.data() + 1, item.size() - 1, bits);
            return static_cast<double>(bits);
        }
        if (lead >= 0xd0 && lead <= 0xd3) {
            read_be(item.data() + 1, item.size() - 1, bits);
            return static_cast<double>(sign_extended(bits, item.size() - 1));
        }
        return std::nullopt;
    }

    // A time as tavi.walk.seconds() takes one: an int or a float whose count
    // of microseconds is finite; none for anything else. The item is read
    // either way.
    std::optional<double> seconds()
    {
        std::optional<double> value = number(false);
        if (value && !std::isfinite(*value * 1'000'000))
            return std::nullopt;
        return value;
    }

    // The lead byte of the next item; none at the end.
    std::optional<unsigned char> lead() const noexcept
    {
        if (failed_ || rest_.empty())
            return std::nullopt;
        return static_cast<unsigned char>(rest_[0]);
    }

    // An int item that an int64 holds; none (and nothing read) for any other item.
    std::optional<std::int64_t> int64()
    {
        std::optional<unsigned char> first = lead();
        if (!first || !(*first <= 0x7f || *first >= 0xe0 || (*first >= 0xcc && *first <= 0xcf) ||
                        (*first >= 0xd0 && *first <= 0xd3)))
            return std::nullopt;
        if (*first == 0xcf && rest_.size() >= 2 && static_cast<unsigned char>(rest_[1]) >= 0x80)
            return std::nullopt;  // a uint64 beyond int64
        std::string_view item = skip();
        if (item.empty())
            return std::nullopt;
        std::uint64_t bits = 0;
        if (*first <= 0x7f)
            return *first;
        if (*first >= 0xe0)
            return static_cast<std::int8_t>(*first);
        read_be(item.data() + 1, item.size() - 1, bits);
        if (*first <= 0xcf)
            return static_cast<std::int64_t>(bits);
        return sign_extended(bits, item.size() - 1);
    }

    // Passes over one item, whatever it holds; returns its bytes.
    std::string_view skip() { return skip_item(false); }

    // skip(), for an item that Python's msgpack must decode as it does a
    // record's (see check_decodable): the reader fails at any other.
    std::string_view skip_decodable() { return skip_item(true); }

    // Whether the next item is nil, false, 0 or an empty str: what Python
    // takes as false in `qualname or co_name`, of what a record holds there.
    bool next_is_falsy() const noexcept
    {
        if (rest_.empty())
            return false;
        const auto lead = static_cast<unsigned char>(rest_[0]);
        return lead == 0xc0 || lead == 0xc2 || lead == 0xa0 || lead == 0x00;
    }

private:
    template <class T>
    std::optional<T> fail()
    {
        failed_ = true;
        rest_ = {};
        return std::nullopt;
    }

    std::string_view skip_item(bool decodable)
    {
        if (failed_)
            return {};
        // Most of a record's items are scalars: their size is in their
        // lead byte, and the general check is for the maps and arrays.
        if (const std::size_t size = scalar_size(); size != 0) {
            if (rest_.size() < size)
                return fail<std::string_view>().value_or(std::string_view());
            if (decodable) {
                const auto first = static_cast<unsigned char>(rest_[0]);
                const std::size_t text = (first & 0xe0) == 0xa0 ? 1 : first == 0xd9 ? 2 : size;
                if (!is_utf8(rest_.substr(text, size - text)))
                    return fail<std::string_view>().value_or(std::string_view());
            }
            std::string_view item = rest_.substr(0, size);
            rest_.remove_prefix(size);
            return item;
        }
        MsgpackCheck check = decodable ? check_decodable(rest_) : check_one_value(rest_);
        if (check.outcome != MsgpackCheck::ONE_VALUE && check.outcome != MsgpackCheck::EXTRA_BYTES)
            return fail<std::string_view>().value_or(std::string_view());
        std::string_view item = rest_.substr(0, check.offset);
        rest_.remove_prefix(check.offset);
        return item;
    }

    // An int of `width` bytes, sign-extended.
    static std::int64_t sign_extended(std::uint64_t bits, std::size_t width) noexcept
    {
        const unsigned shift = 64 - 8 * static_cast<unsigned>(width);
        return shift == 0 ? static_cast<std::int64_t>(bits) : static_cast<std::int64_t>(bits << shift) >> shift;
    }

    std::optional<std::uint32_t> header(unsigned char fixed, unsigned char sixteen, unsigned char thirty_two)
    {
        if (failed_ || rest_.empty())
            return fail<std::uint32_t>();
        const auto lead = static_cast<unsigned char>(rest_[0]);
        std::size_t size = 0;
        if ((lead & 0xf0) == fixed) {
            rest_.remove_prefix(1);
            return lead & 0x0f;
        }
        if (lead != sixteen && lead != thirty_two)
            return fail<std::uint32_t>();
        const std::size_t width = lead == sixteen ? 2 : 4;
        if (!big_endian(1, width, size))
            return fail<std::uint32_t>();
        rest_.remove_prefix(1 + width);
        return static_cast<std::uint32_t>(size);
    }

    bool big_endian(std::size_t at, std::size_t width, std::size_t &value) const noexcept
    {
        if (rest_.size() < at + width)
            return false;
        std::uint64_t bits = 0;
        read_be(rest_.data() + at, width, bits);
        value = static_cast<std::size_t>(bits);
        return true;
    }

    // The size of the scalar item that starts the rest, lead byte included;
    // 0 for any other item, or none.
    std::size_t scalar_size() const noexcept
    {
        if (rest_.empty())
            return 0;
        const auto lead = static_cast<unsigned char>(rest_[0]);
        if (lead <= 0x7f || lead >= 0xe0 || lead == 0xc0 || lead == 0xc2 || lead == 0xc3)
            return 1;
        if ((lead & 0xe0) == 0xa0)
            return 1 + (lead & 0x1f);
        switch (lead) {
        case 0xcc: case 0xd0: return 2;
        case 0xcd: case 0xd1: return 3;
        case 0xca: case 0xce: case 0xd2: return 5;
        case 0xcb: case 0xcf: case 0xd3: return 9;
        case 0xd9: return rest_.size() < 2 ? 0 : 2 + static_cast<unsigned char>(rest_[1]);
        default: return 0;
        }
    }

    static void read_be(const char *bytes, std::size_t width, std::uint64_t &value) noexcept
    {
        value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value = value << 8 | static_cast<unsigned char>(bytes[i]);
    }

    std::string_view rest_;
    bool failed_ = false;
};

}  // namespace tavi

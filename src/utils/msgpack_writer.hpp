// MessagePack field writers. Each appends one map entry (a key and its value)
// or one array of records to an output buffer; the caller writes the map
// header with the number of entries it is about to append.
//
// Items are encoded in their smallest forms (str 8 included); the 64-bit
// float of a timestamp is always written as float 64.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <msgpack.hpp>

#include "utils/records.hpp"

namespace tavi {

// The output buffer.
using Bytes = std::string;

// A key as encoded: the keys tavi writes are short literals, so their
// encoding (a fixstr) is made when the program is compiled.
template <std::size_t Size>
struct EncodedKey {
    char bytes[Size];
    constexpr std::string_view view() const noexcept { return {bytes, Size}; }
};

// msgpack_key("path") holds a4 70 61 74 68.
template <std::size_t N>
consteval EncodedKey<N> msgpack_key(const char (&text)[N])
{
    static_assert(N - 1 <= 31, "a key longer than a fixstr");
    EncodedKey<N> key{};
    key.bytes[0] = static_cast<char>(0xa0 | (N - 1));
    for (std::size_t i = 0; i + 1 < N; ++i)
        key.bytes[i + 1] = text[i];
    return key;
}

// Items. Those a frame record is made of are written to either output: Out
// is Bytes or RawOut. They are defined here and always inlined: a record's
// dozen of them then cost a few stores each, straight into its buffer.
namespace detail {

// The stream msgpack::packer writes to: appends to the output.
template <class Out>
class Appender {
public:
    explicit Appender(Out &out) noexcept : out_(out) {}
    void write(const char *data, std::size_t size) { out_.append(data, size); }

private:
    Out &out_;
};

// Packs with msgpack-cxx's smallest-form item encoders.
template <class Out, class Pack>
void pack_into(Out &out, Pack &&pack)
{
    Appender<Out> sink(out);
    msgpack::packer<Appender<Out>> packer(sink);
    pack(packer);
}

}  // namespace detail

template <class Out>
[[gnu::always_inline]] inline void write_map_header(Out &out, std::uint32_t entries)
{
    detail::pack_into(out, [&](auto &packer) { packer.pack_map(entries); });
}

void write_array_header(Bytes &out, std::uint32_t elements);

template <class Out>
[[gnu::always_inline]] inline void write_nil(Out &out)
{
    detail::pack_into(out, [](auto &packer) { packer.pack_nil(); });
}

// Throws std::length_error above 2**32 - 1 bytes, which no str can hold.
template <class Out>
[[gnu::always_inline]] inline void write_str(Out &out, std::string_view text)
{
    if (text.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("text too long for a MessagePack string");
    const auto size = static_cast<std::uint32_t>(text.size());
    detail::pack_into(out, [&](auto &packer) { packer.pack_str(size).pack_str_body(text.data(), size); });
}

// A string, or nil when the text is absent.
template <class Out>
[[gnu::always_inline]] inline void write_optional_str(Out &out, std::optional<std::string_view> text)
{
    if (text)
        write_str(out, *text);
    else
        write_nil(out);
}

template <class Out>
[[gnu::always_inline]] inline void write_uint(Out &out, std::uint64_t value)
{
    detail::pack_into(out, [&](auto &packer) { packer.pack_uint64(value); });
}

// Always a float 64, whatever the value: msgpack-cxx's pack_double would
// write a whole number as an integer, and a timestamp must stay a float.
template <class Out>
void write_f64(Out &out, double value)
{
    const auto bits = std::bit_cast<std::uint64_t>(value);
    char item[9];
    item[0] = static_cast<char>(0xcb);
    for (int i = 0; i < 8; ++i)
        item[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    out.append(item, sizeof item);
}

inline void write_bool(Bytes &out, bool value)
{
    detail::pack_into(out, [&](auto &packer) { value ? packer.pack_true() : packer.pack_false(); });
}

// Positive values take the unsigned forms, as write_uint writes them.
inline void write_int(Bytes &out, std::int64_t value)
{
    detail::pack_into(out, [&](auto &packer) { packer.pack_int64(value); });
}

// Throws std::length_error above 2**32 - 1 bytes, which no bin can hold.
void write_bin(Bytes &out, std::string_view bytes);

void write_str_pair(Bytes &out, std::string_view key, std::optional<std::string_view> value);
// Moves the pre-encoded value's bytes into the output; `value` is left empty.
void write_raw_pair(Bytes &out, std::string_view key, Bytes &value);
void write_int_pair(Bytes &out, std::string_view key, std::uint64_t value);
// The key is always "timestamp".
void write_f64_pair(Bytes &out, double value);
void write_bool_pair(Bytes &out, std::string_view key, bool value);

// An array header for the number of records, then every record's bytes in
// order. The list is consumed.
void write_raw_frames(DocumentBuffer &out, RecordList &&records);
void write_raw_frames(Bytes &out, RecordList &&records);

// The value of "user_code_call_site": the innermost recorded frame still
// running on the thread, and its current line, if the instruction it runs
// has one.
struct CallSite {
    std::string_view call_frame_id;  // the caller's, which outlives the record
    std::optional<std::int32_t> line_number;
};
// Writes the call site as a value tree: a map of two entries, or nil; a line
// number that is absent is nil.
template <class Out>
void write_call_site(Out &out, const std::optional<CallSite> &call_site)
{
    static constexpr auto call_frame_id_key = msgpack_key("call_frame_id");
    static constexpr auto line_number_key = msgpack_key("line_number");
    if (!call_site) {
        write_nil(out);
        return;
    }
    write_map_header(out, 2);
    out.append(call_frame_id_key.view());
    write_str(out, call_site->call_frame_id);
    out.append(line_number_key.view());
    if (call_site->line_number)
        detail::pack_into(out, [&](auto &packer) { packer.pack_int32(*call_site->line_number); });
    else
        write_nil(out);
}

}  // namespace tavi

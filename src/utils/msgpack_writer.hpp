// MessagePack field writers. Each appends one map entry (a key and its value)
// or one array of records to an output buffer; the caller writes the map
// header with the number of entries it is about to append.
//
// Items are encoded in their smallest forms (str 8 included); the 64-bit
// float of a timestamp is always written as float 64.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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
// is Bytes or RawOut, for which msgpack_writer.cpp instantiates them.
template <class Out>
void write_map_header(Out &out, std::uint32_t entries);
void write_array_header(Bytes &out, std::uint32_t elements);
template <class Out>
void write_str(Out &out, std::string_view text);
// A string, or nil when the text is absent.
template <class Out>
void write_optional_str(Out &out, std::optional<std::string_view> text);
template <class Out>
void write_uint(Out &out, std::uint64_t value);
// Always a float 64, whatever the value (msgpack-cxx would write a whole
// number as an integer).
template <class Out>
void write_f64(Out &out, double value);
template <class Out>
void write_nil(Out &out);
void write_bool(Bytes &out, bool value);
// Positive values take the unsigned forms, as write_uint writes them.
void write_int(Bytes &out, std::int64_t value);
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
void write_call_site(Out &out, const std::optional<CallSite> &call_site);

}  // namespace tavi

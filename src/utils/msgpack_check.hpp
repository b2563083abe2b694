// Checks of MessagePack made by the host, before it goes into a record: one
// record that is not exactly one complete value would leave the whole trace
// document unreadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavi {

struct MsgpackCheck {
    enum Outcome : std::uint8_t {
        ONE_VALUE,    // exactly one complete value
        EMPTY,        // no bytes at all
        TRUNCATED,    // the bytes end inside the value (`offset` is their size)
        EXTRA_BYTES,  // the value ends at `offset`, before the last byte
        INVALID,      // the byte at `offset` begins no item (0xc1 is never used)
    };
    Outcome outcome;
    std::size_t offset;
};

// Walks the value at the start of `bytes` without decoding anything. The
// checks of one thread share a walker, which allocates only on its first
// check and when it meets deeper nesting than ever before (beyond 32 levels).
MsgpackCheck check_one_value(std::string_view bytes);

// check_one_value, for bytes that Python's msgpack (raw=False,
// strict_map_key=False) must decode as it does a stored record: a value it
// would refuse is INVALID at its start. It refuses a str that is no UTF-8
// and a map key that is a list or a dict (unhashable); timestamps (ext -1),
// which it checks on its own terms, and nesting deeper than the C unpacker
// allows are refused here too, which only ever sends a document to the
// Python reader.
MsgpackCheck check_decodable(std::string_view bytes);

// Whether `text` is UTF-8 as Python's strict decoder takes it: no overlong
// form, no surrogate, nothing beyond U+10FFFF (simdjson's validation).
bool is_utf8(std::string_view text) noexcept;

// Whether `value`, one complete value, is a map.
bool is_map(std::string_view value) noexcept;

// What a check found, for an error message: "no bytes", "truncated at offset
// 4", "trailing bytes from offset 1", "invalid byte 0xc1 at offset 0".
std::string describe(const MsgpackCheck &check, std::string_view bytes);

}  // namespace tavi

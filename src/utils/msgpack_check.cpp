#include "utils/msgpack_check.hpp"

#include <cstdio>

#include <msgpack.hpp>
#include <simdjson.h>

namespace tavi {

namespace {

// A visitor that only walks.
struct Walk : msgpack::null_visitor {
    void init() {}  // called by the context's init()
};

// A visitor that refuses what Python's msgpack would not decode.
struct DecodableWalk : msgpack::null_visitor {
    // msgpack's C unpacker keeps at most this many open containers.
    static constexpr unsigned deepest = 1024;

    void init() { depth = key_depth = 0; }
    bool visit_str(const char *text, std::uint32_t size) { return is_utf8({text, size}); }
    bool visit_ext(const char *data, std::uint32_t size) { return size == 0 || data[0] != -1; }
    bool start_array(std::uint32_t) { return open(); }
    bool end_array() { return close(); }
    bool start_map(std::uint32_t) { return open(); }
    bool end_map() { return close(); }
    bool start_map_key()
    {
        key_depth = depth;
        return true;
    }
    bool end_map_key()
    {
        key_depth = 0;
        return true;
    }

    bool open()
    {
        // A list or a dict as a key: unhashable.
        if (key_depth != 0 && key_depth == depth)
            return false;
        return ++depth < deepest;
    }
    bool close()
    {
        --depth;
        return true;
    }

    unsigned depth = 0, key_depth = 0;
};

// msgpack-cxx's parse context with one of the visitors. The context
// reserves its stack of open containers when it is made, so each thread
// keeps one and resets it for every check.
template <class Visitor>
class Walker : public msgpack::detail::context<Walker<Visitor>> {
public:
    Visitor &visitor() noexcept { return visitor_; }

private:
    Visitor visitor_;
};

// Kept whole, neither inlined nor copied for the thread's own walker: GCC
// would then recompute the thread-local's address, a call in a shared
// library, at every step of the walk.
template <class Visitor>
[[gnu::noipa]] MsgpackCheck walk(Walker<Visitor> &walker, std::string_view bytes)
{
    walker.init();
    std::size_t offset = 0;
    switch (walker.execute(bytes.data(), bytes.size(), offset)) {
    case msgpack::PARSE_SUCCESS:
        return {offset == bytes.size() ? MsgpackCheck::ONE_VALUE : MsgpackCheck::EXTRA_BYTES, offset};
    case msgpack::PARSE_CONTINUE:
        return {MsgpackCheck::TRUNCATED, bytes.size()};
    default:
        return {MsgpackCheck::INVALID, offset};
    }
}

}  // namespace

MsgpackCheck check_one_value(std::string_view bytes)
{
    if (bytes.empty())
        return {MsgpackCheck::EMPTY, 0};
    thread_local Walker<Walk> walker;
    return walk(walker, bytes);
}

MsgpackCheck check_decodable(std::string_view bytes)
{
    if (bytes.empty())
        return {MsgpackCheck::EMPTY, 0};
    thread_local Walker<DecodableWalk> walker;
    MsgpackCheck check = walk(walker, bytes);
    if (check.outcome == MsgpackCheck::INVALID)
        check.offset = 0;
    return check;
}

bool is_utf8(std::string_view text) noexcept
{
    return simdjson::validate_utf8(text.data(), text.size());
}

bool is_map(std::string_view value) noexcept
{
    if (value.empty())
        return false;
    auto lead = static_cast<unsigned char>(value.front());
    return (lead & 0xf0) == 0x80 || lead == 0xde || lead == 0xdf;  // fixmap, map 16, map 32
}

std::string describe(const MsgpackCheck &check, std::string_view bytes)
{
    char text[64];
    switch (check.outcome) {
    case MsgpackCheck::ONE_VALUE:
        return "one value";
    case MsgpackCheck::EMPTY:
        return "no bytes";
    case MsgpackCheck::TRUNCATED:
        std::snprintf(text, sizeof text, "truncated at offset %zu", check.offset);
        return text;
    case MsgpackCheck::EXTRA_BYTES:
        std::snprintf(text, sizeof text, "trailing bytes from offset %zu", check.offset);
        return text;
    case MsgpackCheck::INVALID:
        std::snprintf(text, sizeof text, "invalid byte 0x%02x at offset %zu",
                      static_cast<unsigned char>(bytes[check.offset]), check.offset);
        return text;
    }
    return "unknown outcome";
}

}  // namespace tavi

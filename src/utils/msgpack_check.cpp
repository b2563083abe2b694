#include "utils/msgpack_check.hpp"

#include <cstdio>

#include <msgpack.hpp>

namespace tavi {

namespace {

// msgpack-cxx's parse context with a visitor that only walks. The context
// reserves its stack of open containers when it is made, so each thread
// keeps one and resets it for every check.
class Walker : public msgpack::detail::context<Walker> {
public:
    struct Visitor : msgpack::null_visitor {
        void init() {}  // called by the context's init()
    };
    Visitor &visitor() noexcept { return visitor_; }

private:
    Visitor visitor_;
};

// Kept whole, neither inlined nor copied for the thread's own walker: GCC
// would then recompute the thread-local's address, a call in a shared
// library, at every step of the walk.
[[gnu::noipa]] MsgpackCheck walk(Walker &walker, std::string_view bytes)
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
    thread_local Walker walker;
    return walk(walker, bytes);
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

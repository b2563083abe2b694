/*
 * Appends single MessagePack items to a byte string. Most functions hand a lambda to pack_into,
 * which sets up a msgpack-cxx packer over the output for that one call; floats are laid out by
 * hand.
 */
#include "utils/msgpack_items.hpp"

#include <bit>
#include <limits>
#include <stdexcept>

#include <msgpack.hpp>

namespace tavi {

namespace {

// The stream msgpack::packer writes to: appends to the output buffer.
class Appender {
public:
    explicit Appender(Bytes &out) noexcept : out_(out) {}
    void write(const char *data, std::size_t size) { out_.append(data, size); }

private:
    Bytes &out_;
};

template <class Pack>
void pack_into(Bytes &out, Pack &&pack)
{
    Appender sink(out);
    msgpack::packer<Appender> packer(sink);
    pack(packer);
}

}  // namespace

void write_nil(Bytes &out)
{
    pack_into(out, [](auto &packer) { packer.pack_nil(); });
}

void write_bool(Bytes &out, bool value)
{
    pack_into(out, [&](auto &packer) { value ? packer.pack_true() : packer.pack_false(); });
}

void write_int(Bytes &out, std::int64_t value)
{
    // The length follows the value: 5 is the single byte 05, 200 is cc c8, -33 is d0 df.
    pack_into(out, [&](auto &packer) { packer.pack_int64(value); });
}

// msgpack-cxx's pack_double writes a whole number as an integer.
void write_float(Bytes &out, double value)
{
    // The lead byte is followed by the double's bits, highest byte first: 1.0 gives cb 3f f0 and
    // six zero bytes.
    const auto bits = std::bit_cast<std::uint64_t>(value);
    char item[9];
    item[0] = static_cast<char>(0xcb);
    for (int i = 0; i < 8; ++i)
        item[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    out.append(item, sizeof item);
}

void write_bin(Bytes &out, std::string_view bytes)
{
    // Checked before the cast, which would turn a size of 2**32 into 0, and before anything is
    // appended.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("too many bytes for a MessagePack bin");
    const auto size = static_cast<std::uint32_t>(bytes.size());
    pack_into(out, [&](auto &packer) { packer.pack_bin(size).pack_bin_body(bytes.data(), size); });
}

}  // namespace tavi

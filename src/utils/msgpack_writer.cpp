/*
 * Encodes MessagePack items, key and value pairs, record arrays and call sites by appending to the
 * caller's output. Single items go through pack_into, which wraps the output in a short-lived
 * msgpack-cxx packer, or are laid out by hand; the pair writers are built from a string followed
 * by one value. Templates serve both the growing string and the fixed-size RawOut, and are
 * instantiated at the end. Headers carry counts that nothing here compares with what follows, so
 * callers must append exactly that many entries.
 */
#include "utils/msgpack_writer.hpp"

#include <cstring>

#include <bit>
#include <limits>
#include <stdexcept>

#include <msgpack.hpp>

namespace tavi {

namespace {

// The stream msgpack::packer writes to: appends to the output.
template <class Out>
class Appender {
public:
    // Holds a reference only, so the output must outlive the packer; pack_into keeps both within
    // one call.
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

}  // namespace

template <class Out>
void write_nil(Out &out)
{
    pack_into(out, [](auto &packer) { packer.pack_nil(); });
}

void write_bool(Bytes &out, bool value)
{
    pack_into(out, [&](auto &packer) { value ? packer.pack_true() : packer.pack_false(); });
}

void write_int(Bytes &out, std::int64_t value)
{
    pack_into(out, [&](auto &packer) { packer.pack_int64(value); });
}

void write_bin(Bytes &out, std::string_view bytes)
{
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("too many bytes for a MessagePack bin");
    const auto size = static_cast<std::uint32_t>(bytes.size());
    pack_into(out, [&](auto &packer) { packer.pack_bin(size).pack_bin_body(bytes.data(), size); });
}

// msgpack-cxx's pack_double turns whole numbers into integers; a timestamp
// must stay a float 64 whatever its value.
template <class Out>
void write_f64(Out &out, double value)
{
    // Shifts of 56 down to 0 put the highest byte first on any host: 1.0 is cb 3f f0 and six zero
    // bytes.
    const auto bits = std::bit_cast<std::uint64_t>(value);
    char item[9];
    item[0] = static_cast<char>(0xcb);
    for (int i = 0; i < 8; ++i)
        item[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    out.append(item, sizeof item);
}

// Two entries give the single byte 82, sixteen give de 00 10.
template <class Out>
void write_map_header(Out &out, std::uint32_t entries)
{
    pack_into(out, [&](auto &packer) { packer.pack_map(entries); });
}

void write_array_header(Bytes &out, std::uint32_t elements)
{
    pack_into(out, [&](auto &packer) { packer.pack_array(elements); });
}

template <class Out>
void write_str(Out &out, std::string_view text)
{
    // The size is tested before the cast, since 2**32 would become 0 and the header would announce
    // an empty string. Nothing has been written when this throws.
    if (text.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("text too long for a MessagePack string");
    const auto size = static_cast<std::uint32_t>(text.size());
    pack_into(out, [&](auto &packer) { packer.pack_str(size).pack_str_body(text.data(), size); });
}

template <class Out>
void write_optional_str(Out &out, std::optional<std::string_view> text)
{
    if (text)
        write_str(out, *text);
    else
        write_nil(out);
}

template <class Out>
void write_uint(Out &out, std::uint64_t value)
{
    pack_into(out, [&](auto &packer) { packer.pack_uint64(value); });
}

void write_str_pair(Bytes &out, std::string_view key, std::optional<std::string_view> value)
{
    write_str(out, key);
    write_optional_str(out, value);
}

// The value must already be one complete encoded item, as its bytes are copied unchecked; an empty
// one would leave the key without a value and shift every later entry of the map.
void write_raw_pair(Bytes &out, std::string_view key, Bytes &value)
{
    write_str(out, key);
    out.append(value);
    value.clear();
}

// The value is unsigned and takes the shortest form: 300 is written as cd 01 2c.
void write_int_pair(Bytes &out, std::string_view key, std::uint64_t value)
{
    write_str(out, key);
    write_uint(out, value);
}

void write_f64_pair(Bytes &out, double value)
{
    write_str(out, "timestamp");
    write_f64(out, value);
}

void write_bool_pair(Bytes &out, std::string_view key, bool value)
{
    write_str(out, key);
    pack_into(out, [&](auto &packer) { value ? packer.pack_true() : packer.pack_false(); });
}

void write_raw_frames(DocumentBuffer &out, RecordList &&records)
{
    if (records.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("too many records for a MessagePack array");
    // The header has to go in before the records are spliced, and the count has to be read before
    // the list is moved from.
    write_array_header(out.items(), static_cast<std::uint32_t>(records.size()));
    out.splice(std::move(records));
}

void write_raw_frames(Bytes &out, RecordList &&records)
{
    DocumentBuffer document;
    write_raw_frames(document, std::move(records));
    // The start is kept as an offset because resize may move the string's memory; the pointer is
    // taken only afterwards. Bytes already in the output stay in front of the array.
    std::size_t start = out.size();
    out.resize(start + document.size());
    document.copy_to(out.data() + start);
}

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
        pack_into(out, [&](auto &packer) { packer.pack_int32(*call_site->line_number); });
    else
        write_nil(out);
}

// The template bodies are visible only in this file, so other files link against these
// instantiations; a further output type needs its own set.
template void write_map_header(Bytes &, std::uint32_t);
template void write_str(Bytes &, std::string_view);
template void write_optional_str(Bytes &, std::optional<std::string_view>);
template void write_uint(Bytes &, std::uint64_t);
template void write_f64(Bytes &, double);
template void write_nil(Bytes &);
template void write_call_site(Bytes &, const std::optional<CallSite> &);

// With RawOut, an append that does not fit throws, but earlier ones remain: a string's header may
// already be written when its text is refused.
template void write_map_header(RawOut &, std::uint32_t);
template void write_str(RawOut &, std::string_view);
template void write_optional_str(RawOut &, std::optional<std::string_view>);
template void write_uint(RawOut &, std::uint64_t);
template void write_f64(RawOut &, double);
template void write_nil(RawOut &);
template void write_call_site(RawOut &, const std::optional<CallSite> &);

}  // namespace tavi

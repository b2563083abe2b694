/*
 * Appends MessagePack values to a caller's buffer, with lengths and counts checked before they are
 * narrowed to 32 bits. Pair writers put the key first, then its value. Record arrays go through a
 * DocumentBuffer, which the string overload builds temporarily and flattens at its end.
 */
#include "utils/msgpack_writer.hpp"

#include <limits>
#include <stdexcept>

namespace tavi {

void write_bin(Bytes &out, std::string_view bytes)
{
    // Must precede the cast: a size of 2**32 + 5 would otherwise be written as 5.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("too many bytes for a MessagePack bin");
    const auto size = static_cast<std::uint32_t>(bytes.size());
    detail::pack_into(out, [&](auto &packer) { packer.pack_bin(size).pack_bin_body(bytes.data(), size); });
}

void write_array_header(Bytes &out, std::uint32_t elements)
{
    detail::pack_into(out, [&](auto &packer) { packer.pack_array(elements); });
}

void write_str_pair(Bytes &out, std::string_view key, std::optional<std::string_view> value)
{
    // An absent value still becomes nil, so the pair always counts as one map entry.
    write_str(out, key);
    write_optional_str(out, value);
}

void write_raw_pair(Bytes &out, std::string_view key, Bytes &value)
{
    write_str(out, key);
    out.append(value);
    value.clear();
}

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
    detail::pack_into(out, [&](auto &packer) { value ? packer.pack_true() : packer.pack_false(); });
}

void write_raw_frames(DocumentBuffer &out, RecordList &&records)
{
    if (records.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("too many records for a MessagePack array");
    // The header goes first because splice places the records after the items written so far.
    write_array_header(out.items(), static_cast<std::uint32_t>(records.size()));
    out.splice(std::move(records));
}

void write_raw_frames(Bytes &out, RecordList &&records)
{
    DocumentBuffer document;
    write_raw_frames(document, std::move(records));
    // Taken before resizing: with 10 bytes present and a 101-byte document, the copy starts at 10
    // and ends at 111.
    std::size_t start = out.size();
    out.resize(start + document.size());
    document.copy_to(out.data() + start);
}

}  // namespace tavi

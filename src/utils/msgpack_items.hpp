// MessagePack items that the field writers of msgpack_writer.hpp do not
// write on their own, for values encoded item by item: nil, booleans,
// signed integers, floats and byte strings, in the same smallest forms.
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/msgpack_writer.hpp"

namespace tavi {

void write_nil(Bytes &out);
void write_bool(Bytes &out, bool value);
// Positive values take the unsigned forms, as write_uint writes them.
void write_int(Bytes &out, std::int64_t value);
// Always float 64, whole numbers too.
void write_float(Bytes &out, double value);
// Throws std::length_error above 2**32 - 1 bytes, which no bin can hold.
void write_bin(Bytes &out, std::string_view bytes);

}  // namespace tavi

/*
 * Compares the bytes appended by the MessagePack writers with expected encodings, then decodes
 * some output with msgpack-cxx as an independent reader. Each table row pairs a closure that
 * writes into an empty buffer with the exact bytes it should leave there. The separate tests cover
 * what such rows cannot show: appending behind existing data, arguments that are consumed, records
 * spread over several chunks, and keys encoded at compile time.
 */
#include "utils/msgpack_writer.hpp"

#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "hex.hpp"

namespace {

using tavi::Bytes;
using tavi::testing_hex::bytes;
using tavi::testing_hex::hex;

// Record i is the single byte i, which for i below 128 is itself a complete MessagePack integer.
// The strings are temporaries, so the list has to copy what it is given.
tavi::RecordList records(std::size_t count)
{
    tavi::RecordList list;
    for (std::size_t i = 0; i < count; ++i)
        list.push(std::string(1, static_cast<char>(i)));
    return list;
}

// One byte per record, 0x00, 0x01, ...
std::string record_bytes(std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(static_cast<char>(i));
    return out;
}

const std::string key = bytes("a1 6b");  // "k"
// These lengths sit on the edges of the string forms: 31 is the longest that fits in a one-byte
// header, while 32, 256 and 65536 are the first to need a length of one, two and four bytes.
const std::string text31(31, 'x');
const std::string text32(32, 'x');
const std::string text256(256, 'x');
const std::string text65536(65536, 'x');
// a9 announces nine bytes, which spell "timestamp". The floating-point writer takes no key
// argument and puts this one in front by itself.
const std::string timestamp_key = bytes("a9 74 69 6d 65 73 74 61 6d 70");
// 82 opens a map of two entries and ad announces the 13 bytes of the first key, so each expected
// call site goes on with the frame id's value.
const std::string call_site_keys_prefix = bytes("82 ad") + "call_frame_id";

struct EncodingCase {
    const char *name;
    std::function<void(Bytes &)> write;
    std::string expected;
};

void PrintTo(const EncodingCase &c, std::ostream *os)
{
    *os << c.name;
}

class Encoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, WritesTheSmallestForm)
{
    Bytes out;
    GetParam().write(out);
    // Both sides go through hex so that a mismatch shows readable digits rather than unprintable
    // bytes.
    EXPECT_EQ(hex(out), hex(GetParam().expected));
}

// Rows come in pairs around each change of form: 127 is its own byte 7f, while 128 needs the
// marker cc. Negative numbers fit in one byte down to -32, so -1 is ff but -33 becomes d0 df,
// where 0xdf is 256 - 33. Doubles are never shortened to integers: 1734000000.0 keeps its nine
// bytes. An absent string, call site or line is written as nil (c0), unlike an empty string, which
// is a0. The raw pair rows use a local variable because the call empties its argument.
INSTANTIATE_TEST_SUITE_P(
    Table, Encoding,
    testing::Values(
        EncodingCase{"str_pair", [](Bytes &o) { tavi::write_str_pair(o, "type", "frame"); },
                     bytes("a4 74 79 70 65 a5 66 72 61 6d 65")},
        EncodingCase{"str_pair_absent", [](Bytes &o) { tavi::write_str_pair(o, "k", std::nullopt); },
                     key + bytes("c0")},
        EncodingCase{"str_pair_empty", [](Bytes &o) { tavi::write_str_pair(o, "", ""); },
                     bytes("a0 a0")},
        EncodingCase{"str_31_fixstr", [](Bytes &o) { tavi::write_str_pair(o, text31, "v"); },
                     bytes("bf") + text31 + bytes("a1 76")},
        EncodingCase{"str_32_str8", [](Bytes &o) { tavi::write_str_pair(o, "k", text32); },
                     key + bytes("d9 20") + text32},
        EncodingCase{"str_256_str16", [](Bytes &o) { tavi::write_str_pair(o, "k", text256); },
                     key + bytes("da 01 00") + text256},
        EncodingCase{"str_65536_str32", [](Bytes &o) { tavi::write_str_pair(o, "k", text65536); },
                     key + bytes("db 00 01 00 00") + text65536},
        EncodingCase{"int_127", [](Bytes &o) { tavi::write_int_pair(o, "k", 127); }, key + bytes("7f")},
        EncodingCase{"int_128", [](Bytes &o) { tavi::write_int_pair(o, "k", 128); }, key + bytes("cc 80")},
        EncodingCase{"int_255", [](Bytes &o) { tavi::write_int_pair(o, "k", 255); }, key + bytes("cc ff")},
        EncodingCase{"int_256", [](Bytes &o) { tavi::write_int_pair(o, "k", 256); },
                     key + bytes("cd 01 00")},
        EncodingCase{"int_65536", [](Bytes &o) { tavi::write_int_pair(o, "k", 65536); },
                     key + bytes("ce 00 01 00 00")},
        EncodingCase{"int_2_pow_32", [](Bytes &o) { tavi::write_int_pair(o, "k", 1ull << 32); },
                     key + bytes("cf 00 00 00 01 00 00 00 00")},
        EncodingCase{"f64_fraction", [](Bytes &o) { tavi::write_f64_pair(o, 1.5); },
                     timestamp_key + bytes("cb 3f f8 00 00 00 00 00 00")},
        EncodingCase{"f64_whole_number", [](Bytes &o) { tavi::write_f64_pair(o, 1734000000.0); },
                     timestamp_key + bytes("cb 41 d9 d6 af 60 00 00 00")},
        EncodingCase{"f64_zero", [](Bytes &o) { tavi::write_f64_pair(o, 0.0); },
                     timestamp_key + bytes("cb 00 00 00 00 00 00 00 00")},
        EncodingCase{"f64_infinity",
                     [](Bytes &o) { tavi::write_f64_pair(o, std::numeric_limits<double>::infinity()); },
                     timestamp_key + bytes("cb 7f f0 00 00 00 00 00 00")},
        EncodingCase{"f64_nan",
                     [](Bytes &o) { tavi::write_f64_pair(o, std::numeric_limits<double>::quiet_NaN()); },
                     timestamp_key + bytes("cb 7f f8 00 00 00 00 00 00")},
        EncodingCase{"bool_true", [](Bytes &o) { tavi::write_bool_pair(o, "k", true); }, key + bytes("c3")},
        EncodingCase{"bool_false", [](Bytes &o) { tavi::write_bool_pair(o, "k", false); },
                     key + bytes("c2")},
        EncodingCase{"map_15", [](Bytes &o) { tavi::write_map_header(o, 15); }, bytes("8f")},
        EncodingCase{"map_16", [](Bytes &o) { tavi::write_map_header(o, 16); }, bytes("de 00 10")},
        EncodingCase{"map_65536", [](Bytes &o) { tavi::write_map_header(o, 65536); },
                     bytes("df 00 01 00 00")},
        EncodingCase{"array_15", [](Bytes &o) { tavi::write_array_header(o, 15); }, bytes("9f")},
        EncodingCase{"array_65536", [](Bytes &o) { tavi::write_array_header(o, 65536); },
                     bytes("dd 00 01 00 00")},
        EncodingCase{"raw_frames_empty", [](Bytes &o) { tavi::write_raw_frames(o, records(0)); },
                     bytes("90")},
        EncodingCase{"raw_frames_15", [](Bytes &o) { tavi::write_raw_frames(o, records(15)); },
                     bytes("9f") + record_bytes(15)},
        EncodingCase{"raw_frames_16", [](Bytes &o) { tavi::write_raw_frames(o, records(16)); },
                     bytes("dc 00 10") + record_bytes(16)},
        EncodingCase{"raw_pair", [](Bytes &o) { Bytes v = bytes("92 01 02"); tavi::write_raw_pair(o, "k", v); },
                     key + bytes("92 01 02")},
        EncodingCase{"raw_pair_empty", [](Bytes &o) { Bytes v; tavi::write_raw_pair(o, "k", v); }, key},
        EncodingCase{"call_site_absent", [](Bytes &o) { tavi::write_call_site(o, std::nullopt); },
                     bytes("c0")},
        EncodingCase{"call_site_17",
                     [](Bytes &o) { tavi::write_call_site(o, tavi::CallSite{"frm_1", 17}); },
                     call_site_keys_prefix + bytes("a5") + "frm_1" + bytes("ab") + "line_number" + bytes("11")},
        EncodingCase{"call_site_minus_1",
                     [](Bytes &o) { tavi::write_call_site(o, tavi::CallSite{"f", -1}); },
                     call_site_keys_prefix + bytes("a1 66 ab") + "line_number" + bytes("ff")},
        EncodingCase{"call_site_minus_33",
                     [](Bytes &o) { tavi::write_call_site(o, tavi::CallSite{"f", -33}); },
                     call_site_keys_prefix + bytes("a1 66 ab") + "line_number" + bytes("d0 df")},
        EncodingCase{"call_site_without_a_line",
                     [](Bytes &o) { tavi::write_call_site(o, tavi::CallSite{"f", std::nullopt}); },
                     call_site_keys_prefix + bytes("a1 66 ab") + "line_number" + bytes("c0")},
        EncodingCase{"call_site_300",
                     [](Bytes &o) { tavi::write_call_site(o, tavi::CallSite{"f", 300}); },
                     call_site_keys_prefix + bytes("a1 66 ab") + "line_number" + bytes("cd 01 2c")}),
    [](const testing::TestParamInfo<EncodingCase> &info) { return info.param.name; });

TEST(MsgpackWriter, AppendsAfterExistingBytes)
{
    // The table rows start from an empty buffer, where overwriting and appending look the same.
    // Existing text tells them apart.
    Bytes out = "prefix";
    tavi::write_int_pair(out, "k", 1);
    EXPECT_EQ(out, "prefix" + key + bytes("01"));
}

TEST(MsgpackWriter, RawPairLeavesTheValueEmpty)
{
    Bytes out;
    Bytes value = bytes("a3 61 62 63");
    // The value is passed without std::move and still comes back empty, so a caller must not
    // expect to read it after this call.
    tavi::write_raw_pair(out, "k", value);
    EXPECT_TRUE(value.empty());
}

TEST(MsgpackWriter, RawFramesConsumesTheList)
{
    tavi::RecordList list = records(3);
    Bytes out;
    // std::move is only a cast, so it is the call that has to empty the list. The byte count must
    // drop to zero along with the records.
    tavi::write_raw_frames(out, std::move(list));
    EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move): consumed on purpose
    EXPECT_EQ(list.byte_size(), 0u);
}

TEST(MsgpackWriter, RawFramesSpanningChunksStayInOrder)
{
    tavi::RecordList list;
    std::string expected;
    // Each record is 3003 bytes: a three-byte str16 header and 3000 letters. With chunks of 64
    // KiB, 21 records take 63063 bytes and the 22nd no longer fits, so 40 records cross a chunk
    // boundary. The count 40 is 0x28 in the expected array header.
    for (int i = 0; i < 40; ++i) {
        Bytes record;
        tavi::write_str(record, std::string(3000, static_cast<char>('a' + i % 26)));
        list.push(record);
        // The record is read again after the push, which relies on push leaving its argument
        // intact.
        expected += record;
    }
    Bytes out;
    tavi::write_raw_frames(out, std::move(list));
    EXPECT_EQ(out, bytes("dc 00 28") + expected);
}

// The document writers' output, as another MessagePack reader sees it.
TEST(MsgpackWriter, DecodesWithMsgpackCxx)
{
    Bytes value;
    // A header only states a count. The caller must follow it with exactly that many elements,
    // here the 7 and the "x".
    tavi::write_array_header(value, 2);
    tavi::write_uint(value, 7);
    tavi::write_str(value, "x");

    Bytes out;
    // The 6 has to match the number of pairs written below. One pair fewer would make the reader
    // run out of bytes, and one more would be left over behind the map.
    tavi::write_map_header(out, 6);
    tavi::write_str_pair(out, "type", "frame");
    tavi::write_str_pair(out, "none", std::nullopt);
    tavi::write_int_pair(out, "big", 1ull << 40);
    tavi::write_f64_pair(out, 1734000000.0);
    tavi::write_bool_pair(out, "ok", true);
    tavi::write_raw_pair(out, "raw", value);

    std::size_t offset = 0;
    // This overload moves offset past the one object it reads, so equality with the buffer size
    // shows that nothing trails the map.
    msgpack::object_handle handle = msgpack::unpack(out.data(), out.size(), offset);
    EXPECT_EQ(offset, out.size());
    const msgpack::object &map = handle.get();
    ASSERT_EQ(map.type, msgpack::type::MAP);
    // The type and size are asserted, not just expected, because the code below indexes six
    // entries through a raw pointer.
    ASSERT_EQ(map.via.map.size, 6u);
    // The pointer leads into memory owned by the handle, which must stay alive while entries are
    // read. Entries keep the order in which they were written.
    const msgpack::object_kv *kv = map.via.map.ptr;

    EXPECT_EQ(kv[0].key.as<std::string>(), "type");
    EXPECT_EQ(kv[0].val.as<std::string>(), "frame");
    EXPECT_TRUE(kv[1].val.is_nil());
    EXPECT_EQ(kv[2].val.as<std::uint64_t>(), 1ull << 40);
    EXPECT_EQ(kv[3].key.as<std::string>(), "timestamp");
    // The type is checked separately because as<double>() also converts integers and would hide a
    // timestamp written as one.
    EXPECT_EQ(kv[3].val.type, msgpack::type::FLOAT64);
    EXPECT_EQ(kv[3].val.as<double>(), 1734000000.0);
    EXPECT_EQ(kv[4].val.as<bool>(), true);
    ASSERT_EQ(kv[5].val.type, msgpack::type::ARRAY);
    EXPECT_EQ(kv[5].val.via.array.ptr[0].as<int>(), 7);
    EXPECT_EQ(kv[5].val.via.array.ptr[1].as<std::string>(), "x");
}

TEST(MsgpackWriter, CallSiteDecodesAsMap)
{
    Bytes out;
    // -40000 lies below the 16-bit minimum of -32768, so this line number needs the 32-bit signed
    // form, which the table above does not reach.
    tavi::write_call_site(out, tavi::CallSite{"frm_abc", -40000});
    msgpack::object_handle handle = msgpack::unpack(out.data(), out.size());
    // The objects in the map are shallow copies that still refer to the handle's memory, so the
    // handle has to outlive them.
    auto site = handle.get().as<std::map<std::string, msgpack::object>>();
    EXPECT_EQ(site.at("call_frame_id").as<std::string>(), "frm_abc");
    EXPECT_EQ(site.at("line_number").as<std::int32_t>(), -40000);
}

// A key made at compile time is what write_str makes of it when running.
TEST(MsgpackWriter, CompiledKeysAreTheirStrings)
{
    auto expect_same = [](std::string_view compiled, std::string_view text) {
        Bytes written;
        tavi::write_str(written, text);
        EXPECT_EQ(hex(std::string(compiled)), hex(written)) << text;
    };
    // The temporary key lives until the end of the full expression, so its view stays valid during
    // the call.
    expect_same(tavi::msgpack_key("").view(), "");
    expect_same(tavi::msgpack_key("path").view(), "path");
    expect_same(tavi::msgpack_key("user_code_call_site").view(), "user_code_call_site");
    // 31 characters is the longest key with a one-byte header, here bf.
    expect_same(tavi::msgpack_key("0123456789012345678901234567890").view(), "0123456789012345678901234567890");
}

}  // namespace

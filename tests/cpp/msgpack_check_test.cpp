/*
 * Runs the MessagePack checker over small byte strings written in hex and compares both its
 * verdict and the offset it reports. That offset depends on the verdict: the length of the value
 * on success, the end of the input when bytes run out, the first surplus byte, or the position of
 * the invalid byte. Two further tests call the checker twice on one thread, since it keeps state
 * between calls. The last tables cover the map test on the leading byte and the wording made from
 * a verdict.
 */
#include "utils/msgpack_check.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "allocation_count.hpp"
#include "hex.hpp"

namespace {

using tavi::MsgpackCheck;
using tavi::testing_hex::bytes;

struct CheckCase {
    const char *name;
    std::string data;
    MsgpackCheck::Outcome outcome;
    std::size_t offset;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of a dump of
// the struct.
void PrintTo(const CheckCase &c, std::ostream *os)
{
    *os << c.name;
}

// Each 0x91 opens an array of one element, so the result is depth + 1 bytes with a nil innermost.
// With depth 40, keeping only the first 40 bytes drops that nil and leaves all 40 arrays open.
std::string nested_arrays(std::size_t depth)
{
    return std::string(depth, '\x91') + bytes("c0");
}

class Check : public testing::TestWithParam<CheckCase> {};

TEST_P(Check, TellsWhetherTheBytesAreOneValue)
{
    const CheckCase &c = GetParam();
    MsgpackCheck check = tavi::check_one_value(c.data);
    EXPECT_EQ(check.outcome, c.outcome);
    EXPECT_EQ(check.offset, c.offset);
}

// In fixmap_nested the nine bytes are {"a": 1, "b": [nil, {}]}. ext32_largest_size announces
// 0xffffffff bytes after a six-byte header, a sum that would wrap to 5 in 32 bits and must still
// come out as truncated. In never_used_byte_after_a_value the first nil already completes a value,
// so c1 counts as surplus and not as invalid.
INSTANTIATE_TEST_SUITE_P(
    Table, Check,
    testing::Values(
        CheckCase{"nil", bytes("c0"), MsgpackCheck::ONE_VALUE, 1},
        CheckCase{"fixmap_nested", bytes("82 a1 61 01 a1 62 92 c0 80"), MsgpackCheck::ONE_VALUE, 9},
        CheckCase{"map16", bytes("de 00 01 a1 6b c3"), MsgpackCheck::ONE_VALUE, 6},
        CheckCase{"map32_empty", bytes("df 00 00 00 00"), MsgpackCheck::ONE_VALUE, 5},
        CheckCase{"str8_short", bytes("d9 01 61"), MsgpackCheck::ONE_VALUE, 3},
        CheckCase{"bin8_empty", bytes("c4 00"), MsgpackCheck::ONE_VALUE, 2},
        CheckCase{"ext8", bytes("c7 01 05 78"), MsgpackCheck::ONE_VALUE, 4},
        CheckCase{"fixext1", bytes("d4 05 01"), MsgpackCheck::ONE_VALUE, 3},
        CheckCase{"uint64_small", bytes("cf 00 00 00 00 00 00 00 01"), MsgpackCheck::ONE_VALUE, 9},
        CheckCase{"float64", bytes("cb 3f f8 00 00 00 00 00 00"), MsgpackCheck::ONE_VALUE, 9},
        CheckCase{"nested_deeper_than_the_reserved_stack", nested_arrays(100), MsgpackCheck::ONE_VALUE, 101},
        CheckCase{"empty", "", MsgpackCheck::EMPTY, 0},
        CheckCase{"map_missing_an_entry", bytes("82 a1 61 01"), MsgpackCheck::TRUNCATED, 4},
        CheckCase{"str_marker_with_too_few_bytes", bytes("a5 61 62 63"), MsgpackCheck::TRUNCATED, 4},
        CheckCase{"uint16_half", bytes("cd 01"), MsgpackCheck::TRUNCATED, 2},
        CheckCase{"str32_length_cut", bytes("db 00 00"), MsgpackCheck::TRUNCATED, 3},
        CheckCase{"ext32_largest_size", bytes("c9 ff ff ff ff 05"), MsgpackCheck::TRUNCATED, 6},
        CheckCase{"nested_unclosed", nested_arrays(40).substr(0, 40), MsgpackCheck::TRUNCATED, 40},
        CheckCase{"trailing_nil", bytes("c0 c0"), MsgpackCheck::EXTRA_BYTES, 1},
        CheckCase{"trailing_after_map", bytes("81 a1 61 01 00"), MsgpackCheck::EXTRA_BYTES, 4},
        CheckCase{"never_used_byte", bytes("c1"), MsgpackCheck::INVALID, 0},
        CheckCase{"never_used_byte_as_a_map_value", bytes("81 a1 61 c1"), MsgpackCheck::INVALID, 3},
        CheckCase{"never_used_byte_after_a_value", bytes("c0 c1"), MsgpackCheck::EXTRA_BYTES, 1}),
    [](const testing::TestParamInfo<CheckCase> &info) { return std::string(info.param.name); });

TEST(Check, StartsAfreshAfterAFailedCheck)
{
    // The thread's walker is reused: what a check left half read must not
    // carry over into the next one.
    ASSERT_EQ(tavi::check_one_value(bytes("92 c0")).outcome, MsgpackCheck::TRUNCATED);
    // The array 92 promised two elements and got one. If that debt survived, this lone nil would
    // not be judged as a whole value ending at offset 1.
    MsgpackCheck check = tavi::check_one_value(bytes("c0"));
    EXPECT_EQ(check.outcome, MsgpackCheck::ONE_VALUE);
    EXPECT_EQ(check.offset, 1u);
    // Here the walk stops on a bad byte inside an open map, the other way to leave one half read.
    ASSERT_EQ(tavi::check_one_value(bytes("81 c1")).outcome, MsgpackCheck::INVALID);
    EXPECT_EQ(tavi::check_one_value(bytes("81 a1 61 90")).outcome, MsgpackCheck::ONE_VALUE);
}

TEST(Check, AllocatesNothingOnceTheThreadHasChecked)
{
    const std::string record = bytes("83 a1 61 92 01 02 a1 62 81 a1 63 c0 a1 64 d9 01 65");
    // The first call lets the thread acquire whatever storage it keeps. The count is read only
    // after it, and the same record follows, so the second call needs no deeper nesting than the
    // first.
    tavi::check_one_value(record);
    std::size_t before = tavi::testing_allocations::count();
    MsgpackCheck check = tavi::check_one_value(record);
    EXPECT_EQ(tavi::testing_allocations::count(), before);
    EXPECT_EQ(check.outcome, MsgpackCheck::ONE_VALUE);
}

struct MapCase {
    const char *hex;
    bool is_map;
};

class IsMap : public testing::TestWithParam<MapCase> {};

TEST_P(IsMap, ReadsTheLeadingByte)
{
    EXPECT_EQ(tavi::is_map(bytes(GetParam().hex)), GetParam().is_map) << GetParam().hex;
}

// 7f and 90 sit just outside the fixmap range 80 to 8f. An empty string has no leading byte and
// must give false.
INSTANTIATE_TEST_SUITE_P(Table, IsMap,
                         testing::Values(MapCase{"80", true}, MapCase{"8f", true}, MapCase{"de 00 00", true},
                                         MapCase{"df 00 00 00 00", true}, MapCase{"90", false},
                                         MapCase{"dc 00 00", false}, MapCase{"c0", false},
                                         MapCase{"a0", false}, MapCase{"7f", false}, MapCase{"", false}));

struct DescribeCase {
    const char *hex;
    const char *text;
};

class Describe : public testing::TestWithParam<DescribeCase> {};

TEST_P(Describe, SaysWhatIsWrong)
{
    // The data is kept in a variable because describe needs it too: the verdict holds an offset,
    // and the 0xc1 in the message has to come from the bytes.
    std::string data = bytes(GetParam().hex);
    EXPECT_EQ(tavi::describe(tavi::check_one_value(data), data), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, Describe,
                         testing::Values(DescribeCase{"", "no bytes"},
                                         DescribeCase{"a5 61 62 63", "truncated at offset 4"},
                                         DescribeCase{"c0 c0 c0", "trailing bytes from offset 1"},
                                         DescribeCase{"91 c1", "invalid byte 0xc1 at offset 1"},
                                         DescribeCase{"c0", "one value"}));

}  // namespace

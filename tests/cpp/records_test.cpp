#include "utils/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tavi::RecordList;

constexpr std::size_t chunk_capacity = 64 * 1024;

std::vector<std::string> records_of(const RecordList &list)
{
    std::vector<std::string> records;
    list.for_each([&](std::string_view record) { records.emplace_back(record); });
    return records;
}

std::vector<std::size_t> chunk_sizes(const RecordList &list)
{
    std::vector<std::size_t> sizes;
    list.for_each_chunk([&](std::string_view chunk) { sizes.push_back(chunk.size()); });
    return sizes;
}

std::string concatenated_chunks(const RecordList &list)
{
    std::string bytes;
    list.for_each_chunk([&](std::string_view chunk) { bytes += chunk; });
    return bytes;
}

// A record of `size` bytes that differs from its neighbours.
std::string record(std::size_t size, char fill)
{
    return std::string(size, fill);
}

TEST(RecordList, StartsEmpty)
{
    RecordList list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.byte_size(), 0u);
    EXPECT_TRUE(records_of(list).empty());
    EXPECT_TRUE(chunk_sizes(list).empty());
}

struct LayoutCase {
    const char *name;
    std::vector<std::string> records;
    // Sizes of the runs handed to for_each_chunk.
    std::vector<std::size_t> chunks;
};

void PrintTo(const LayoutCase &c, std::ostream *os)
{
    *os << c.name;
}

class RecordListLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(RecordListLayout, KeepsRecordsInOrderWithoutSpanningChunks)
{
    const LayoutCase &c = GetParam();
    RecordList list;
    std::string all;
    for (const std::string &r : c.records) {
        list.push(r);
        all += r;
    }

    EXPECT_EQ(list.size(), c.records.size());
    EXPECT_EQ(list.empty(), c.records.empty());
    EXPECT_EQ(list.byte_size(), all.size());
    EXPECT_EQ(records_of(list), c.records);
    EXPECT_EQ(chunk_sizes(list), c.chunks);
    EXPECT_EQ(concatenated_chunks(list), all);
}

std::vector<std::string> many(std::size_t count, std::size_t size)
{
    std::vector<std::string> records;
    for (std::size_t i = 0; i < count; ++i)
        records.push_back(record(size, static_cast<char>('a' + i % 26)));
    return records;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordListLayout,
    testing::Values(
        LayoutCase{"small", {"a", "bc", "def"}, {6}},
        LayoutCase{"only_empty", {"", "", ""}, {}},
        LayoutCase{"empty_first_middle_last", {"", "ab", "", "c", ""}, {3}},
        // 65 records of 1000 bytes fill 65000 of 65536; the 66th starts a chunk.
        LayoutCase{"fills_a_chunk", many(70, 1000), {65000, 5000}},
        LayoutCase{"exactly_one_chunk", {record(chunk_capacity - 1, 'x'), "y", "z"},
                   {chunk_capacity, 1}},
        LayoutCase{"big_record_gets_its_own_chunk",
                   {"head", record(chunk_capacity + 1, 'B'), "tail"},
                   {4, chunk_capacity + 1, 4}},
        LayoutCase{"empty_after_big_record",
                   {record(100000, 'B'), "", record(100000, 'C'), "", "t"},
                   {100000, 100000, 1}},
        LayoutCase{"empty_between_chunks", concat(concat(many(65, 1000), {""}), many(2, 1000)),
                   {65000, 2000}}),
    [](const testing::TestParamInfo<LayoutCase> &info) { return info.param.name; });

TEST(RecordList, CopiesTheRecord)
{
    RecordList list;
    std::string source = "abc";
    list.push(source);
    source[0] = 'X';
    EXPECT_EQ(records_of(list), std::vector<std::string>{"abc"});
}

}  // namespace
